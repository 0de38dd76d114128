#pragma once
// One line of `doctor`: a label, a status and the detail that explains it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/text_join.hpp>

namespace veltranquist_bridge::cli::doctor {

// Only `Fail` fails the command.
enum class Status : std::uint8_t { Ok = 0, Warn = 1, Fail = 2 };

struct Check {
  std::string_view label;  // static text; several lines may share one
  Status status = Status::Ok;
  std::string detail;

  static Check ok(std::string_view label, std::string detail) { return {label, Status::Ok, std::move(detail)}; }
  static Check warn(std::string_view label, std::string detail) { return {label, Status::Warn, std::move(detail)}; }
  static Check fail(std::string_view label, std::string detail) { return {label, Status::Fail, std::move(detail)}; }
  bool operator==(const Check&) const = default;
};

using text::join;

// "[OK  ] {label padded to 28} {detail}\n" per check, then
// "\nsummary: {} ok, {} warn, {} fail\n".
std::string render(const std::vector<Check>& checks);

}  // namespace veltranquist_bridge::cli::doctor
