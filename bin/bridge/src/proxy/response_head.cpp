/*
 * Builds the bytes of a response head, up to and including the blank line, without sending
 * anything. head_bytes first asks whether the framing collides with a field the answer already
 * has. Without a collision the text is appended straight to a string; with one, Beast's message
 * type settles it and its serialiser's output is collected. The body is used only for its size.
 */
#include <veltranquist_bridge/proxy/response_head.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <veltranquist_bridge/decimal.hpp>
#include <veltranquist_bridge/gateway/http/field_line.hpp>

namespace veltranquist_bridge::proxy::response_head {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::string_view_literals;

bool plain_fields(const gateway::http::Headers& headers, const Framing& framing) {
  for (const auto& [name, value] : headers) {
    if (framing.close && gateway::http::iequals(name, "connection")) return false;
    // Either length field collides with either framing: a chunked answer that also carried an old
    // Content-Length would state two ends for one body.
    if ((framing.sized || framing.chunked) &&
        (gateway::http::iequals(name, "transfer-encoding") || gateway::http::iequals(name, "content-length")))
      return false;
  }
  return true;
}

std::string laid_out(const message::Response& resp, const Framing& framing) {
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 "sv);
  append_decimal(head, resp.status);
  head.append(" "sv).append(bhttp::obsolete_reason(bhttp::int_to_status(resp.status))).append("\r\n"sv);
  for (const auto& [name, value] : resp.headers)
    gateway::http::append_field_line(head, name, gateway::http::trim_blanks(value));
  if (framing.close) head.append("Connection: close\r\n"sv);
  if (framing.sized) gateway::http::append_field_line(head, "Content-Length", resp.body.size());
  if (framing.chunked) head.append("Transfer-Encoding: chunked\r\n"sv);
  head.append("\r\n"sv);
  return head;
}

std::expected<std::string, error_code> serialized(const message::Response& resp, const Framing& framing) {
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(resp.status);
  // Inserting keeps repeated fields such as Set-Cookie, where setting would leave only the last.
  for (const auto& [name, value] : resp.headers) res.insert(name, value);
  // Setting replaces what the answer brought, so "keep-alive" becomes "close".
  if (framing.close) res.set(bhttp::field::connection, "close");
  // The size comes from the real answer, since this message has an empty body.
  if (framing.sized) res.content_length(resp.body.size());
  if (framing.chunked) res.chunked(true);
  std::string head;
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  sr.split(true);
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    std::size_t added = 0;
    // The buffers belong to the serialiser, so their bytes are copied out here. The count is kept
    // outside for the consume call below, without which the serialiser would not move on.
    sr.next(ec, [&](error_code&, const auto& buffers) {
      const std::size_t before = head.size();
      added = boost::asio::buffer_size(buffers);
      head.resize(before + added);
      boost::asio::buffer_copy(boost::asio::buffer(head.data() + before, added), buffers);
    });
    if (!ec) sr.consume(added);
  }
  if (ec) return std::unexpected(ec);
  return head;
}

std::expected<std::string, error_code> head_bytes(const message::Response& resp, const Framing& framing) {
  if (plain_fields(resp.headers, framing)) return laid_out(resp, framing);
  return serialized(resp, framing);
}

}  // namespace veltranquist_bridge::proxy::response_head
