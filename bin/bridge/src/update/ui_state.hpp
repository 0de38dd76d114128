#pragma once
// Whether a newer build is published, the update state the user interface
// shows and how a download reports its progress, apart from the engine that
// checks, downloads and installs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/fwd.hpp>

namespace veltranquist_bridge::update {

using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The result of comparing the published release with this build.
struct UpdateStatus {
  struct UpToDate {};
  struct Available {
    std::string version;
    std::optional<std::string> notes_url;
  };
  std::variant<UpToDate, Available> value;

  bool available() const { return std::holds_alternative<Available>(value); }
};

// The update state the user interface shows.
class UpdateUiState {
 public:
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  struct Current {
    bool operator==(const Current&) const = default;
  };
  struct Available {
    std::string version;
    std::optional<std::string> notes_url;
    bool operator==(const Available&) const = default;
  };
  struct Downloading {
    std::string version;
    std::uint8_t percent = 0;
    bool operator==(const Downloading&) const = default;
  };
  struct Installing {
    std::string version;
    bool operator==(const Installing&) const = default;
  };
  struct Ready {
    std::string version;
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  using Phase = std::variant<Unknown, Current, Available, Downloading, Installing, Ready, Failed>;

  static_assert(std::variant_size_v<Phase> == 7);

  // Defined once in update/ui_state.cpp: built inline, the phase's storage,
  // moves and comparison were compiled again in every file that holds a state.
  UpdateUiState();
  UpdateUiState(Unknown p);      // NOLINT(google-explicit-constructor)
  UpdateUiState(Current p);      // NOLINT(google-explicit-constructor)
  UpdateUiState(Available p);    // NOLINT(google-explicit-constructor)
  UpdateUiState(Downloading p);  // NOLINT(google-explicit-constructor)
  UpdateUiState(Installing p);   // NOLINT(google-explicit-constructor)
  UpdateUiState(Ready p);        // NOLINT(google-explicit-constructor)
  UpdateUiState(Failed p);       // NOLINT(google-explicit-constructor)
  UpdateUiState(const UpdateUiState&);
  UpdateUiState(UpdateUiState&&) noexcept;
  UpdateUiState& operator=(const UpdateUiState&);
  UpdateUiState& operator=(UpdateUiState&&) noexcept;
  ~UpdateUiState();
  static UpdateUiState from_status(const UpdateStatus& status);

  const Phase& phase() const { return phase_; }
  std::optional<std::string> version() const;
  // "phase" first, then the phase's keys; `add_to` writes the same keys into
  // an existing object (the flattened form).
  boost::json::object to_json() const;
  void add_to(boost::json::object& object) const;

  friend bool operator==(const UpdateUiState&, const UpdateUiState&);

 private:
  Phase phase_;
};

}  // namespace veltranquist_bridge::update
