/*
 * Checks and converts the small values that receipt records are built from. Digest text and
 * relative paths go through checks that return an error code in place of a value, and message
 * turns such a code into fixed English text. The JSON reader for digests runs the same check as
 * direct callers, so both ways in apply one rule. Two switches map host and client kinds onto the
 * narrower set of evaluator clients.
 */
#include <veltranquist_models/feedback.hpp>

namespace veltranquist_models::feedback {

std::string_view message(FeedbackContractError e) {
  switch (e) {
    case FeedbackContractError::InvalidDigest: return "Expected a lowercase SHA-256 digest";
    case FeedbackContractError::InvalidPath: return "Invalid relative path";
    case FeedbackContractError::IncompleteManifest: return "Verification manifest is incomplete or inconsistent";
    case FeedbackContractError::Bounds: return "Input exceeds contract bounds";
  }
  // Reached only when e holds a number outside the enumerators, since each case above returns.
  return "Input exceeds contract bounds";
}

// Upper-case hex is refused, not folded, so a digest has one spelling and comparing the text is
// enough for equality.
std::expected<ContentDigest, FeedbackContractError> ContentDigest::try_from(std::string_view text) {
  if (text.size() != 64) return std::unexpected(FeedbackContractError::InvalidDigest);
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return std::unexpected(FeedbackContractError::InvalidDigest);
  return ContentDigest(std::string(text));
}

void vq_json_read(veltranquist_json::tag<ContentDigest>, const veltranquist_json::Value& v, ContentDigest& out) {
  if (!v.is_string()) v.invalid_type("a string");
  auto d = ContentDigest::try_from(v.str());
  // The next line dereferences d, so this relies on fail not returning.
  if (!d) v.fail(std::string(message(d.error())));
  out = std::move(*d);
}

void vq_json_write(veltranquist_json::Writer& w, const ContentDigest& d) { w.string(d.as_str()); }

std::expected<void, FeedbackContractError> validate_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 4096) return std::unexpected(FeedbackContractError::InvalidPath);
  // A backslash separates folders on Windows, so "a\..\b" would pass the segment check below as
  // one harmless-looking name. The colon rule refuses "C:/x".
  for (char c : path)
    if (c == '\\' || c == ':' || c == '\0') return std::unexpected(FeedbackContractError::InvalidPath);
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment stands for a leading, doubled or trailing "/". For "a/", start becomes 2,
    // the size of the text, substr yields an empty view, and the path is refused.
    if (seg.empty() || seg == "." || seg == "..") return std::unexpected(FeedbackContractError::InvalidPath);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// The desktop and command-line variants of Codex and of OpenCode fall together here, so the result
// cannot be mapped back to the host.
EvaluatorClient from_host_kind(bridge::host::HostKind host) {
  using bridge::host::HostKind;
  switch (host) {
    case HostKind::ClaudeCode: return EvaluatorClient::ClaudeCode;
    case HostKind::ClaudeDesktop: return EvaluatorClient::ClaudeDesktop;
    case HostKind::Codex:
    case HostKind::CodexCli: return EvaluatorClient::Codex;
    case HostKind::OpenCode:
    case HostKind::OpenCodeCli: return EvaluatorClient::OpenCode;
    case HostKind::Hermes: return EvaluatorClient::Hermes;
  }
  return EvaluatorClient::ClaudeCode;
}

std::optional<EvaluatorClient> from_client_kind(origin::ClientKind kind) {
  using origin::ClientKind;
  switch (kind) {
    case ClientKind::ClaudeCode: return EvaluatorClient::ClaudeCode;
    case ClientKind::ClaudeDesktop: return EvaluatorClient::ClaudeDesktop;
    case ClientKind::Codex: return EvaluatorClient::Codex;
    case ClientKind::OpenCode: return EvaluatorClient::OpenCode;
    case ClientKind::Hermes: return EvaluatorClient::Hermes;
    case ClientKind::Pi:
    case ClientKind::Other:
    case ClientKind::Internal: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace veltranquist_models::feedback
