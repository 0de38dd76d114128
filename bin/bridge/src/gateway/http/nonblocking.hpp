#pragma once
// Steps of an HTTP exchange that can finish at once, done without waiting: an
// asynchronous operation that completes immediately is still handed to the
// scheduler, which wakes another worker thread for it. On a busy server most
// request bodies are already read with their head, and most answers fit into
// the socket's send buffer. For .cpp files that already speak Beast.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>

namespace veltranquist_bridge::gateway::http::nonblocking {

// Feeds the parser what its buffer already holds, up to the end of the head
// or of the whole message. The result is the parse error, or need_more (the
// peer must send more) or need_buffer (the body buffer is full); nothing is
// read from the peer.
template <class Parser>
boost::system::error_code parse_buffered(Parser& parser, boost::beast::flat_buffer& buffer, bool head_only = false) {
  boost::system::error_code ec;
  while (!(head_only ? parser.is_header_done() : parser.is_done())) {
    if (buffer.size() == 0) return boost::beast::http::error::need_more;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (used == 0) return boost::beast::http::error::need_more;
  }
  return ec;
}

// One write attempt on a non-blocking socket: the bytes taken (maybe none;
// always none on a blocking socket).
// `ec` is set only for a failure other than a full send buffer.
template <class Buffers>
std::size_t write_now(boost::asio::ip::tcp::socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  if (!socket.non_blocking()) return 0;
  const std::size_t n = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return n;
}

}  // namespace veltranquist_bridge::gateway::http::nonblocking
