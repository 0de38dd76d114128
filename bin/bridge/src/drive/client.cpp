// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/drive/client.hpp>

#include <random>

#include <veltranquist_bridge/drive/hash.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/auth.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::drive::client {

namespace http = gateway::http;

namespace {

using Response = http::Response;

// Adds the bearer token, so a request that needs sign-in should be built through here.
http::Request request(http::Method method, std::string url, std::string_view bearer) {
  http::Request r(method, std::move(url));
  r.headers.append("Authorization", "Bearer " + std::string(bearer));
  return r;
}

// Only a failed exchange is an error here; a 404 or 500 comes back as a response, and the caller
// must check its status. `route` names the endpoint in errors. It is a view held across a
// suspension, so its text must outlive the task.
runtime::Task<DriveResult<Response>> send(const http::Client& http, http::Request request, std::string_view route) {
  auto sent = co_await http.send(std::move(request));
  if (!sent) co_return std::unexpected(DriveError::network(route, sent.error()));
  co_return std::move(*sent);
}

// A 404 of the manifest or the change feed: the store is off for this user.
DriveResult<Response> store_enabled(Response response, std::string_view route) {
  // Has to run before check_drive_response, which would turn the 404 into a general Status error.
  if (response.status == 404) return std::unexpected(DriveError(error::DriveError::StoreDisabled{std::string(route)}));
  return response;
}

// Takes the response and hands it back on success, so its body can still be read afterwards. A 401
// gets its own error without its body being read; for other statuses outside 200 to 299,
// read_rejection supplies the details.
runtime::Task<DriveResult<Response>> check_drive_response(Response response, std::string_view route) {
  if (response.status >= 200 && response.status <= 299) co_return std::move(response);
  if (response.status == 401)
    co_return std::unexpected(DriveError(error::DriveError::CredentialRejected{std::string(route)}));
  auto [status, rejection] = co_await gateway::read_rejection(response);
  co_return std::unexpected(DriveError(error::DriveError::Status{status, std::string(route), std::move(rejection)}));
}

// Keeps two failures apart: a body that cannot be read to its end is a network error, while one
// that arrived but does not parse as T is a Decode error.
template <class T>
runtime::Task<DriveResult<T>> read_json(Response response, std::string_view route) {
  auto body = co_await response.body.read_all();
  if (!body) co_return std::unexpected(DriveError::network(route, body.error()));
  auto parsed = veltranquist_json::from_str<T>(*body);
  if (!parsed)
    co_return std::unexpected(DriveError(error::DriveError::Decode{std::string(route), std::move(parsed.error())}));
  co_return std::move(*parsed);
}

// A GET of the manifest or the change feed, whose 404 says the store is off.
template <class T>
runtime::Task<DriveResult<T>> get_from_store(const http::Client& client, http::Request req, std::string_view route) {
  auto sent = co_await send(client, std::move(req), route);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Each step consumes the response of the one before, so the order is fixed: send, the 404 test,
  // the general status test, then the body.
  auto enabled = store_enabled(std::move(*sent), route);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto ok = co_await check_drive_response(std::move(*enabled), route);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await read_json<T>(std::move(*ok), route);
}

// Four draws of eight hex digits give 32 characters. The digits come lowest first, so a draw of
// 0x1234abcd is written "dcba4321".
std::string random_boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    auto v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) out.push_back(kHex[v & 0xf]);
  }
  return out;
}

// A form field's file name as browsers write it: quotes and line breaks
// percent-encoded, so a gateway path cannot end the header line or the value.
std::string form_file_name(std::string_view name) {
  // For example, a"b.txt becomes a%22b.txt. Other characters, the percent sign included, pass
  // unchanged.
  std::string out;
  for (char c : name) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

// Builds the multipart body with the JSON part "meta" first and the file's bytes as "blob" second.
// The boundary must not occur in either part; nothing here searches for it, and commit_file relies
// on a long random one.
DriveResult<CommitForm> commit_form(const wire::DriveCommitMeta& meta, std::string_view bytes,
                                    std::string_view boundary) {
  std::string json;
  json.reserve(128);
  // The encoder may throw; the exception is turned into an Encode error so that callers have one
  // way to handle failure.
  try {
    json = veltranquist_json::to_string(meta);
  } catch (const std::exception& e) {
    return std::unexpected(DriveError(error::DriveError::Encode{e.what()}));
  }
  const std::string dash = "--" + std::string(boundary);
  CommitForm form;
  form.content_type = "multipart/form-data; boundary=" + std::string(boundary);
  // The 320 bytes are an allowance for delimiters and part headers, which saves copying a large
  // file again as the string grows. A longer file name still fits, at the price of one more
  // allocation.
  form.body.reserve(json.size() + bytes.size() + 320);
  form.body += dash + "\r\nContent-Disposition: form-data; name=\"meta\"\r\nContent-Type: application/json\r\n\r\n";
  form.body += json;
  // The line break before the dashes belongs to the delimiter and not to the JSON. The same holds
  // after the blob, so a file without a final line feed arrives without one.
  form.body += "\r\n" + dash + "\r\nContent-Disposition: form-data; name=\"blob\"; filename=\"" +
               form_file_name(meta.path) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // Appends by length, so zero bytes in the file are kept.
  form.body.append(bytes);
  // The two dashes after the boundary mark the end of the form; without them a parser would expect
  // another part.
  form.body += "\r\n" + dash + "--\r\n";
  return form;
}

std::string DriveClient::url(std::string_view path) const { return gateway::auth::join_url(base_, path); }

// The token is taken by value because the coroutine may suspend: its frame then owns the text, and
// the caller's string may go away. The client itself is used through `this` and must outlive the
// task.
runtime::Task<DriveResult<wire::DriveManifest>> DriveClient::fetch_manifest(std::string bearer) const {
  co_return co_await get_from_store<wire::DriveManifest>(http_, request(http::Method::Get, url(kManifestRoute), bearer),
                                                         kManifestRoute);
}

runtime::Task<DriveResult<wire::DriveChanges>> DriveClient::fetch_changes(std::string bearer,
                                                                          std::string cursor) const {
  // The cursor is encoded because it may hold characters with a meaning in a query: a cursor a&b
  // is sent as since=a%26b and not cut at the ampersand.
  const std::string target = url(kChangesRoute) + "?" + gateway::auth::form_urlencode({{"since", cursor}});
  co_return co_await get_from_store<wire::DriveChanges>(http_, request(http::Method::Get, target, bearer),
                                                        kChangesRoute);
}

runtime::Task<DriveResult<>> DriveClient::download_blob(std::string bearer, wire::ContentHash sha256,
                                                        write::StagedBlob& into) const {
  using veltranquist_models::modules::api_paths::ApiPaths;
  // The address contains the hash, but errors name the blob route, so they read alike for every
  // blob.
  auto sent = co_await send(
      http_, request(http::Method::Get, url(ApiPaths::bridge_drive_blob(sha256.as_str())), bearer), kBlobRoute);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto ok = co_await check_drive_response(std::move(*sent), kBlobRoute);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  // The callback can only say go on or stop, so the error of a failed append is kept here.
  std::optional<DriveError> written;
  auto poured = co_await ok->body.read_into(
      [&](std::string_view piece) {
        auto appended = into.append(piece);
        if (!appended) written = std::move(appended.error());
        return appended.has_value();
      },
      http_.options().total_timeout);
  // Tested before `poured`: a stop asked for by the callback may show up there as well, and a
  // local write error would then be reported as a network failure.
  if (written) co_return std::unexpected(std::move(*written));
  if (!poured) co_return std::unexpected(DriveError::network(kBlobRoute, poured.error()));
  // Reached only once the body was read without an error; the expected hash goes to finish, whose
  // result is the result of the download.
  co_return into.finish(sha256);
}

runtime::Task<DriveResult<wire::DriveCommitResponse>> DriveClient::commit_file(std::string bearer,
                                                                               wire::DriveCommitMeta meta,
                                                                               std::string bytes) const {
  auto form = commit_form(meta, bytes, random_boundary());
  if (!form) co_return std::unexpected(std::move(form.error()));
  bytes.clear();
  auto req = request(http::Method::Post, url(kCommitRoute), bearer);
  req.headers.append("content-type", std::move(form->content_type));
  // The revision goes out as an entity tag, which HTTP wants in double quotes: r7 is sent as "r7".
  // Without a base revision there is no header, and so the request states no precondition.
  if (meta.base_revision) req.headers.append("if-match", "\"" + std::string(meta.base_revision->as_str()) + "\"");
  req.body = std::move(form->body);
  auto sent = co_await send(http_, std::move(req), kCommitRoute);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // A conflict comes as 409 with its answer in the body.
  if (sent->status == 409) co_return co_await read_json<wire::DriveCommitResponse>(std::move(*sent), kCommitRoute);
  auto ok = co_await check_drive_response(std::move(*sent), kCommitRoute);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await read_json<wire::DriveCommitResponse>(std::move(*ok), kCommitRoute);
}

// Does not go through get_from_store, so a 404 here is an ordinary Status error and does not say
// that the store is off.
runtime::Task<DriveResult<wire::DriveProposals>> DriveClient::fetch_proposals(std::string bearer) const {
  auto sent = co_await send(http_, request(http::Method::Get, url(kProposalsRoute), bearer), kProposalsRoute);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto ok = co_await check_drive_response(std::move(*sent), kProposalsRoute);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await read_json<wire::DriveProposals>(std::move(*ok), kProposalsRoute);
}

runtime::Task<DriveResult<>> DriveClient::send_presence(std::string bearer, wire::PresenceBeacon beacon) const {
  auto req = request(http::Method::Put, url(kPresenceRoute), bearer);
  req.headers.append("content-type", "application/json");
  req.body = veltranquist_json::to_string(beacon);
  auto sent = co_await send(http_, std::move(req), kPresenceRoute);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The status alone decides success; the body of a successful answer is not read.
  auto ok = co_await check_drive_response(std::move(*sent), kPresenceRoute);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return DriveResult<>{};
}

}  // namespace veltranquist_bridge::drive::client
