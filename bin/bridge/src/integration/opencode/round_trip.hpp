#pragma once
// Asks OpenCode for the configuration it actually loads and checks that the
// bridge's provider and policies made it there. Never changes a file.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/integration/opencode/client.hpp>

namespace veltranquist_bridge::integration::opencode::round_trip {

using Path = std::filesystem::path;

struct PolicyKey {
  std::string effect;
  std::string action;
  std::string resource;

  // "{effect} {action} {resource}"
  std::string text() const;
  bool operator==(const PolicyKey&) const = default;
};

// A member that is missing or not a string reads as empty.
PolicyKey policy_key(const boost::json::value& policy);

struct WrittenConfig {
  Path path;
  std::vector<PolicyKey> policies;  // in file order
  bool has_provider = false;
};

struct Loss {
  enum class Kind { Provider, Policy };
  Kind kind = Kind::Provider;
  Path path;
  std::size_t index = 0;  // of the policy in the written file
  PolicyKey policy;

  // "provider `veltranquist` from {} is not loaded" or
  // "policies[{}] in {} is not loaded: {}"
  std::string text() const;
  bool operator==(const Loss&) const = default;
};

struct OpenCodeNotFound {};
struct NothingToCompare {};
struct Verified {};
using Losses = std::vector<Loss>;
using RoundTrip = std::variant<OpenCodeNotFound, NothingToCompare, client::ClientProbeError, Verified, Losses>;
using Compared = std::variant<Verified, Losses>;

WrittenConfig written_config(const Path& path, const boost::json::object& document);
Compared compare(const std::vector<WrittenConfig>& written, const boost::json::object& loaded);

// The check against `source`; `run` stands for `opencode debug config` and is
// called only when there is something to compare.
RoundTrip check(const Path& source, const std::function<client::ClientRun()>& run);
// The managed provider source, else the user's "opencode.json", against
// `opencode debug config` (20 seconds).
RoundTrip probe_round_trip();

// "verified", "OpenCode not found", "nothing to compare", the client error's
// text, or the losses' texts joined by "; ".
std::string describe(const RoundTrip& result);

}  // namespace veltranquist_bridge::integration::opencode::round_trip
