#pragma once
// What the profile install found where it wrote: the user's own values of the
// keys it replaced in "config.yaml" and of the API key line in ".env", kept
// beside them, so that removing the profile puts the user's values back and
// takes out only what the bridge itself set.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::integration::hermes::profile_record {

using Path = std::filesystem::path;

inline constexpr std::string_view kFileName = ".veltranquist-profile.json";

// One key of config.yaml the install changed.
struct Replaced {
  std::string key;                      // dotted path
  std::optional<std::string> previous;  // the user's YAML source there; absent when the key was not there
  std::optional<std::string> set;       // the YAML the bridge left there; absent when it took the key out
};
VQ_JSON_RECORD(Replaced, req("key", &Replaced::key), opt("previous", &Replaced::previous), opt("set", &Replaced::set))

struct Record {
  std::vector<Replaced> config;             // in the order the install changed them
  std::optional<std::string> env_set;       // fingerprint of the API key the bridge wrote into .env
  std::optional<std::string> env_previous;  // the user's own line of that key, as it stood
};
VQ_JSON_RECORD(Record, def("config", &Record::config), opt("env_set", &Record::env_set),
               opt("env_previous", &Record::env_previous))

Path path_in(const Path& home);
// The record, none when there is none; a record that does not read is an error
// (invalid data), never taken for none.
[[nodiscard]] fsutil::IoResult<std::optional<Record>> read(const Path& home);
// Written 0600 beside config.yaml.
[[nodiscard]] fsutil::IoResult<> write(const Path& home, const Record& record);

}  // namespace veltranquist_bridge::integration::hermes::profile_record
