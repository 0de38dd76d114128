#pragma once
// The usable Cowork sessions offered to the user, and the pin of the one the
// user picks (the configuration's `cowork.session_org_dir`).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/config/write.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/named_cases.hpp>

namespace veltranquist_bridge::integration::cowork_plugins::choose {

using resolve::ResolveTargetError;

struct CoworkSessionChoice {
  std::string path;
  std::string org;                 // the folder name, invalid UTF-8 replaced
  std::int64_t modified_unix = 0;  // 0 before the epoch

  bool operator==(const CoworkSessionChoice&) const = default;
};

class ChooseSessionError : public NamedCases<ChooseSessionError> {
 public:
  struct Sessions {
    ResolveTargetError error;
  };
  struct NotASession {
    std::string path;
  };
  struct Write {
    config::write::ConfigWriteError error;
  };
  using Cause = std::variant<Sessions, NotASession, Write>;

  template <class Case>
  requires std::is_constructible_v<Cause, Case&&> ChooseSessionError(Case&& c)
      : cause_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

  std::string message() const;

 private:
  friend class NamedCases<ChooseSessionError>;
  Cause cause_;
};

// Newest first; equal times keep the listing order.
std::vector<CoworkSessionChoice> usable_choices(const std::vector<resolve::Candidate>& candidates);
[[nodiscard]] std::expected<std::vector<CoworkSessionChoice>, ResolveTargetError> usable_sessions();

// Pins the session whose path text is exactly `path` (no normalisation: a
// trailing "/" names no listed session).
[[nodiscard]] std::expected<void, ChooseSessionError> choose_session(std::string_view path);

}  // namespace veltranquist_bridge::integration::cowork_plugins::choose
