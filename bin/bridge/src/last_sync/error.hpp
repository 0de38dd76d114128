#pragma once
// Why the last-sync record could not be read, apart from the record, so that an
// error which carries it needs nothing of the record's fields.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_json/error.hpp>

namespace veltranquist_bridge::last_sync {

using Path = std::filesystem::path;

struct Read {
  Path path;
  fsutil::IoError source;
};
struct Parse {
  Path path;
  veltranquist_json::Error source;
};
struct PathUnresolvable {};
struct Config {
  config::ConfigReadError error;
};

class ReplayStateError {
 public:
  using Variant = std::variant<Read, Parse, PathUnresolvable, Config>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> ReplayStateError(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& value() const { return v_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  std::string message() const;
  // The underlying cause's text; none for `PathUnresolvable`.
  std::optional<std::string> source() const;

 private:
  Variant v_;
};

template <class T>
using ReplayResult = std::expected<T, ReplayStateError>;

}  // namespace veltranquist_bridge::last_sync
