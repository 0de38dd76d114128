/*
 * Filters the header fields that cross the proxy in either direction and adds those the proxy sets
 * itself. On the request side build_upstream_headers copies the agent's fields, then stamps the
 * attestation, the bearer, the conversation id and a server's configured fields, in that order.
 * take_response_headers applies the same filter to the answer. A bad field from the agent or the
 * upstream is skipped, whereas a bad value handed in by the proxy ends the build with a
 * HeaderBuild error.
 */
#include <veltranquist_bridge/proxy/forward/headers.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

#include <veltranquist_identifiers/uuid.hpp>
#include <veltranquist_models/modules/api_paths.hpp>
#include <veltranquist_models/origin.hpp>

namespace veltranquist_bridge::proxy::forward::headers {

namespace {

// The lookup table in is_dropped_header is built from this list: a name must be shorter than 64
// characters, and no more than two names may share a length.
constexpr std::array<std::string_view, 15> kDropped = {"host",
                                                       "connection",
                                                       "keep-alive",
                                                       "proxy-authenticate",
                                                       "proxy-authorization",
                                                       "te",
                                                       "trailers",
                                                       "transfer-encoding",
                                                       "content-length",
                                                       "authorization",
                                                       "x-api-key",
                                                       "x-veltranquist-device-credential",
                                                       "x-veltranquist-host",
                                                       "x-veltranquist-client-attestation",
                                                       "x-opencode-session"};

ForwardError build_error(std::string name, error::HeaderBuildError::Kind kind) {
  return error::HeaderBuild{std::move(name), error::HeaderBuildError{kind}};
}

}  // namespace

bool is_dropped_header(std::string_view name) {
  // Each name is compared only with the dropped names of its length, of
  // which there are at most two; most lengths have none.
  struct ByLength {
    std::array<std::uint8_t, 2> index{};
    std::uint8_t count = 0;
  };
  // Filled at compile time, so a third name of one length, or a name of 64 characters or more,
  // would index out of bounds and stop the build. Slot 10, for example, holds "connection" and
  // "keep-alive" with a count of 2.
  static constexpr auto kByLength = [] {
    std::array<ByLength, 64> table{};
    for (std::size_t i = 0; i < kDropped.size(); ++i) {
      auto& slot = table[kDropped[i].size()];
      slot.index[slot.count++] = static_cast<std::uint8_t>(i);
    }
    return table;
  }();
  // Keeps the index below inside the table; no dropped name is this long.
  if (name.size() >= kByLength.size()) return false;
  const ByLength& candidates = kByLength[name.size()];
  for (std::uint8_t i = 0; i < candidates.count; ++i)
    if (gateway::http::iequals(name, kDropped[candidates.index[i]])) return true;
  return false;
}

bool valid_name(std::string_view name) { return gateway::http::is_token(name); }

bool valid_value(std::string_view value) { return gateway::http::is_field_value(value); }

void copy_request_headers(const Headers& from, Headers& to) {
  for (const auto& [name, value] : from) {
    // A failing field is left out on its own and the rest of the request still goes ahead.
    if (is_dropped_header(name) || !valid_name(name) || !valid_value(value)) continue;
    to.emplace(name, value);
  }
}

void take_response_headers(Headers&& from, Headers& to) {
  auto fields = std::move(from).release();
  const auto passes = [](const Headers::Entry& e) {
    return !is_dropped_header(e.first) && valid_name(e.first) && valid_value(e.second);
  };
  // Fields already in the target are kept unless the answer carries the same name, which then
  // replaces them.
  if (!to.empty()) {
    to.reserve(to.size() + fields.size());
    for (auto& field : fields)
      if (passes(field)) to.set(std::move(field.first), std::move(field.second));
    return;
  }
  // Into an empty map: filtered where they stand, so the answer's own fields
  // and their storage carry over.
  auto kept = fields.begin();
  // Everything before `kept` has passed and has a distinct name; `it` runs ahead of it. From A:1,
  // host:h, A:2, B:3 the first A stays, host is skipped, A:2 overwrites A:1 in the first slot and
  // B:3 moves to the second, leaving A:2, B:3.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (!passes(*it)) continue;
    auto same = std::find_if(fields.begin(), kept,
                             [&](const Headers::Entry& e) { return gateway::http::iequals(e.first, it->first); });
    if (same != kept) {
      *same = std::move(*it);
      continue;
    }
    // Until something has been skipped or merged both iterators are equal, and moving a string
    // onto itself could lose its contents.
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  // What remains past `kept` is rejected or moved-from entries.
  fields.erase(kept, fields.end());
  to = Headers(std::move(fields));
}

// Must run after the agent's fields are copied: "x-veltranquist-client" is not on the drop list,
// so the agent's own copy is already in `to` and has to be removed or replaced here. With the
// loopback secret it stays as sent.
void stamp_attestation(Headers& to, const std::optional<PresentedCredential>& credential) {
  if (!credential || std::holds_alternative<credential::HookToken>(*credential)) {
    to.remove("x-veltranquist-client");
    return;
  }
  if (std::holds_alternative<credential::LoopbackSecret>(*credential)) {
    to.set_view("x-veltranquist-client-attestation", "bridge-secret");
    return;
  }
  // Throws for anything but a host token, so a new kind of credential needs its own branch above.
  const auto host = std::get<credential::HostToken>(*credential).host;
  to.set_view("x-veltranquist-client",
              veltranquist_models::origin::as_str(veltranquist_models::origin::from_host_kind(host)));
  to.set_view("x-veltranquist-client-attestation", "host-token");
}

std::expected<std::string, ForwardError> bearer_value(std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  std::string value;
  value.reserve(kScheme.size() + token.size());
  value.append(kScheme).append(token);
  if (!valid_value(value))
    return std::unexpected(build_error("authorization", error::HeaderBuildError::Kind::InvalidValue));
  return value;
}

std::expected<Headers, ForwardError> build_upstream_headers(UpstreamHeaderInputs in) {
  Headers out;
  if (auto built = build_upstream_headers(std::move(in), out); !built) return std::unexpected(built.error());
  return out;
}

// `in.request` must not refer to `out`, which is cleared before the request is read. After an
// error `out` holds only the fields set so far and should not be sent.
std::expected<void, ForwardError> build_upstream_headers(UpstreamHeaderInputs in, Headers& out) {
  out.clear();
  // The agent's fields and the few stamped here, in one allocation.
  out.reserve(in.request.size() + 5 + (in.extra ? in.extra->size() : 0));
  copy_request_headers(in.request, out);
  stamp_attestation(out, in.attest);
  if (in.bearer) {
    // The scheme passes the value check, so the whole passes when the token does.
    if (!valid_value(*in.bearer))
      return std::unexpected(build_error("authorization", error::HeaderBuildError::Kind::InvalidValue));
    // The token is appended to the stored string itself, which spares the temporary that
    // bearer_value would build.
    out.set_view("authorization", "Bearer ").append(*in.bearer);
  }
  if (in.conversation_id) {
    if (!valid_value(*in.conversation_id))
      return std::unexpected(build_error("x-gateway-conversation-id", error::HeaderBuildError::Kind::InvalidValue));
    out.set_view("x-gateway-conversation-id", *in.conversation_id);
  }
  if (in.extra) {
    for (const auto& [name, value] : *in.extra) {
      // A configured session id is ignored, while one sent by the agent has already been copied
      // above and stays.
      if (gateway::http::iequals(name, "x-session-id")) continue;
      if (!valid_name(name)) return std::unexpected(build_error(name, error::HeaderBuildError::Kind::InvalidName));
      if (!valid_value(value)) return std::unexpected(build_error(name, error::HeaderBuildError::Kind::InvalidValue));
      // Configured fields do not pass through the drop list, so a server can be given its own
      // "authorization" here.
      out.set_view(name, value);
    }
  }
  return {};
}

// Call this once the agent's fields are in `to`; otherwise an event id the agent sent is not seen
// and a fresh one is made.
std::expected<void, ForwardError> ensure_ingestion_delivery_id(std::string_view path, Headers& to) {
  if (!veltranquist_models::ApiPaths::is_public_hook(path) || to.contains("x-ingestion-event-id")) return {};
  std::string id = veltranquist_identifiers::uuid::Uuid::new_v4().to_string();
  if (!valid_value(id))
    return std::unexpected(build_error("ingestion event ID", error::HeaderBuildError::Kind::InvalidValue));
  to.set("x-ingestion-event-id", std::move(id));
  return {};
}

}  // namespace veltranquist_bridge::proxy::forward::headers
