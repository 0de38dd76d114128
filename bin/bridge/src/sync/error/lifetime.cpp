// Apart from the cases' texts: making, copying, moving and dropping the error
// needs only the declared cases (the held ones are boxed), not their headers.
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge::sync::error {

// Each constructor takes its case by value and moves it into the variant, so a temporary's strings
// are not copied. A new case held in place needs both a declaration in the header and a definition
// here; a boxed case goes through the header's template instead.
SyncError::SyncError(CredentialCache v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(Partial v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(Persistence v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(NoCredential v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(Provision v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(GatewayUnauthorized v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(Gateway v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(Profile v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(ClaudeCodeSettings v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(UnsignedRefusedPinned v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(Cancelled v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(SignatureFailed v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(SchemaTooNew v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(ManifestShape v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(BridgeTooOld v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(OrgPluginsNeedElevation v) : v_(held_cases::hold<Variant>(std::move(v))) {}
// The case has no fields, so which alternative is active is all the information it stores.
SyncError::SyncError(PathUnresolvable v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(ReplayedManifest v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(ManifestSkew v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(PubkeyNotPinned v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(ReplayStateCorrupt v) : v_(held_cases::hold<Variant>(std::move(v))) {}
SyncError::SyncError(Superseded v) : v_(held_cases::hold<Variant>(std::move(v))) {}
// Defaulted here and not in the class, so these bodies are generated in this file alone.
SyncError::SyncError(const SyncError&) = default;
// The noexcept repeats the header's promise: an exception escaping a member's move would end the
// process.
SyncError::SyncError(SyncError&&) noexcept = default;
SyncError& SyncError::operator=(const SyncError&) = default;
// A moved-from std::variant keeps its active alternative but with moved-out contents, so read the
// message or the cause before moving the error on.
SyncError& SyncError::operator=(SyncError&&) noexcept = default;
SyncError::~SyncError() = default;

}  // namespace veltranquist_bridge::sync::error
