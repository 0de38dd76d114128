#pragma once
// Why a manifest envelope was refused: a bad key or signature, or a payload the
// bridge cannot use. Apart from the checks, so that an error that carries it
// needs nothing of the manifest's record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltranquist_bridge::gateway::manifest {

struct PubkeyBase64 {
  std::string reason;
};
struct PubkeyLength {
  std::size_t actual = 0;
};
struct PubkeyParse {
  std::string reason;
};
struct SignatureBase64 {
  std::string reason;
};
struct SignatureLength {
  std::size_t actual = 0;
};
struct Verify {
  std::string reason;
};
struct PayloadParse {
  std::string reason;
};
struct SchemaTooNew {
  std::uint32_t required = 0;
  std::uint32_t supported = 0;
};
struct BridgeTooOld {
  std::string local;
  std::string required;
};

class ManifestError {
 public:
  // Declaration order matters: everything up to and including Verify is a
  // signature failure.
  using Variant = std::variant<PubkeyBase64, PubkeyLength, PubkeyParse, SignatureBase64, SignatureLength, Verify,
                               PayloadParse, SchemaTooNew, BridgeTooOld>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> ManifestError(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& value() const { return v_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  // A key or signature failure (as opposed to a manifest the bridge cannot use).
  bool is_signature_failure() const { return v_.index() <= 5; }

  std::string message() const;
  // The variant name with its payload, for logs and test failures.
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace veltranquist_bridge::gateway::manifest
