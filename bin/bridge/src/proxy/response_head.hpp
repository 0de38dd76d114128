#pragma once
// The head of an answer of the local proxy as bytes: status line, the answer's
// own fields in order, then its framing. The usual answer is laid out directly
// in one buffer; one whose fields the framing must merge with goes through
// Beast's fields and serialiser. Both give the same bytes where both apply.
#include <expected>
#include <string>

#include <boost/system/error_code.hpp>

#include <veltranquist_bridge/proxy/message.hpp>

namespace veltranquist_bridge::proxy::response_head {

struct Framing {
  bool close = false;    // "Connection: close" is set
  bool sized = false;    // "Content-Length" of the whole body is set
  bool chunked = false;  // "Transfer-Encoding: chunked" is set
};

// Whether none of the answer's fields is one that the framing would replace
// or merge with: then laid_out writes the head.
bool plain_fields(const gateway::http::Headers& headers, const Framing& framing);

// Direct layout; only for plain fields. Values lose their leading and
// trailing blanks, as in Beast.
std::string laid_out(const message::Response& resp, const Framing& framing);

// Through Beast's fields and serialiser.
std::expected<std::string, boost::system::error_code> serialized(const message::Response& resp, const Framing& framing);

// laid_out when the fields are plain, else serialized.
std::expected<std::string, boost::system::error_code> head_bytes(const message::Response& resp, const Framing& framing);

}  // namespace veltranquist_bridge::proxy::response_head
