#pragma once
// Bearer acquisition: whether any credential source is configured, and what a
// failed credential chain means at the command line.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::auth {

// A set, non-empty PAT variable; a `pat.file` that names an existing path; or
// an enabled session.
bool has_credential_source(const config::Config& config);

struct ExitReport {
  std::uint8_t status;
  std::string message;
};

class ChainError {
 public:
  struct Providers {
    std::vector<std::string> failures;  // "{provider}: {failure}", in try order
    bool terminal = true;               // every failure was terminal
  };
  struct Cache {
    fsutil::IoError error;
  };
  struct NoneSucceeded {};

  ChainError(Providers p) : v_(std::move(p)) {}
  ChainError(Cache c) : v_(std::move(c)) {}
  ChainError(NoneSucceeded n) : v_(n) {}

  const Providers* providers() const { return std::get_if<Providers>(&v_); }
  const Cache* cache() const { return std::get_if<Cache>(&v_); }
  bool none_succeeded() const { return std::holds_alternative<NoneSucceeded>(v_); }

  std::string message() const;
  // 5 with the login hint when nothing is configured, 10 when a provider failed
  // transiently, 1 otherwise.
  ExitReport exit_report() const;

 private:
  std::variant<Providers, Cache, NoneSucceeded> v_;
};

}  // namespace veltranquist_bridge::auth
