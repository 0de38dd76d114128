/*
 * Supplies the default way of gathering a request body, built on next and try_next, and makes
 * plain-text answers that close the connection.
 */
#include <veltranquist_bridge/proxy/message.hpp>

namespace veltranquist_bridge::proxy::message {

Task<std::expected<std::optional<std::string>, std::string>> EmptyBody::next() { co_return std::nullopt; }

namespace {

// Gives the break-off reason, false at the end with `to` untouched, or true once the piece is
// appended.
RequestBody::Appended append_item(std::string& to, BodySource::Item item) {
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return false;
  to.append(**item);
  return true;
}

}  // namespace

// The size limit is ignored here: the piece is appended whole.
Task<RequestBody::Appended> RequestBody::append_next(std::string& to, std::size_t) {
  co_return append_item(to, co_await next());
}

std::optional<RequestBody::Appended> RequestBody::try_append_next(std::string& to, std::size_t) {
  auto item = try_next();
  if (!item) return std::nullopt;
  return append_item(to, std::move(*item));
}

Response owned_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain");
  r.headers.set("connection", "close");
  r.body = std::move(body);
  return r;
}

}  // namespace veltranquist_bridge::proxy::message
