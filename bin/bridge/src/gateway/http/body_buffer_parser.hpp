#pragma once
// A Beast parser base that delivers the body into a buffer the caller lends
// it, piece by piece, so that no body container of Beast's sits in between.
// The proxy's request parser and the client's answer parser derive from it
// and keep the head in their own fields. For .cpp files that already speak
// Beast.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <veltranquist_bridge/append_pieces.hpp>

namespace veltranquist_bridge::gateway::http {

// A string of `size` bytes left unset, for a parser to fill.
inline std::string unfilled(std::size_t size) {
  std::string piece;
  extend_unfilled(piece, size);
  return piece;
}

template <bool isRequest>
class BodyBufferParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  // The next body bytes go into `piece`; once it is full (or while nothing is
  // lent) the parser stops with need_buffer.
  void lend(std::string& piece) { lend(piece.data(), piece.size()); }
  void lend(char* data, std::size_t size) {
    data_ = data;
    size_ = size;
  }
  // How much of the lent `piece` is filled.
  std::size_t filled(const std::string& piece) const { return filled(piece.size()); }
  // The same for a lent region of `size` bytes.
  std::size_t filled(std::size_t size) const { return size - size_; }
  // Takes the buffer back: how much of it was filled.
  std::size_t take_back(const std::string& piece) { return take_back(piece.size()); }
  std::size_t take_back(std::size_t size) {
    const std::size_t n = filled(size);
    data_ = nullptr;
    size_ = 0;
    return n;
  }

 protected:
  using error_code = boost::beast::error_code;

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    if (!data_) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size(), size_);
    // A body read straight into the lent room is in place already; the two
    // may lie in one buffer, hence a move.
    if (body.data() != data_) std::memmove(data_, body.data(), n);
    data_ += n;
    size_ -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace veltranquist_bridge::gateway::http
