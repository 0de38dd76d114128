#pragma once
// What macOS really applies to Claude Desktop's preferences domain, read back
// key by key (the managed-preferences file first, then the domain), each value
// as shown to the user and as compared with the desired profile; the secret is
// shown masked and compared by fingerprint. Also the desired profile itself.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/drift.hpp>
#include <veltranquist_bridge/install/mdm/error.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/system_root.hpp>

namespace veltranquist_bridge::integration::claude_desktop {

inline constexpr std::string_view kDomain = "com.anthropic.claudefordesktop";
inline constexpr std::string_view kSecretKey = "inferenceGatewayApiKey";

struct PlistValueTexts {
  std::string shown;
  std::string compared;

  static PlistValueTexts same(std::string text) { return {text, text}; }
  bool operator==(const PlistValueTexts&) const = default;
};

// A string as it is; an array of strings joined with ", " (compared as JSON);
// anything else as compact JSON.
PlistValueTexts plist_value_texts(const boost::json::value& value);

struct PolicyReadout {
  std::optional<std::filesystem::path> source;
  std::optional<std::string> api_key_fingerprint;
  std::optional<std::string> read_error;  // set: both maps empty
  std::map<std::string, std::string> shown;
  std::map<std::string, std::string> compared;
};

// Where the readout looks.
struct ReadoutSources {
  SystemRoot root;
  std::function<std::optional<std::string>()> user_name;    // the user database's, never USER
  std::shared_ptr<config::store::tools::ToolRunner> tools;  // runs "/usr/bin/plutil"
  std::shared_ptr<config::store::ConfigStore> store;        // the preferences domain

  static ReadoutSources for_bridge();
};

// The built-in keys and the desired profile's, sorted and unique.
std::vector<std::string> policy_keys(const drift::DesiredProfile* desired);

// Never fails: the first failure empties the readout into `read_error`.
PolicyReadout managed_policy_readout(const std::vector<std::string>& keys,
                                     const ReadoutSources& sources = ReadoutSources::for_bridge());

// The readout as lines for a support dump: where it came from, a read error, the
// key's fingerprint, then each key with its shown value.
std::vector<std::string> policy_summary(const PolicyReadout& readout);

namespace reg_profile {

// The Desktop policy for the inputs as (key, value text) pairs.
[[nodiscard]] install::mdm::MdmResult<std::vector<std::pair<std::string, std::string>>> profile_entries(
    const install::profile_inputs::HostProfileInputs& inputs);
// The same as a desired profile; the secret as its fingerprint.
[[nodiscard]] install::mdm::MdmResult<drift::DesiredProfile> desired(
    const install::profile_inputs::HostProfileInputs& inputs);

}  // namespace reg_profile

}  // namespace veltranquist_bridge::integration::claude_desktop
