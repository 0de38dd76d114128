#pragma once
// The parser of the local proxy's requests: the head straight into the
// proxy's own head, the body into the buffer the request body lends it. For
// .cpp files that already speak Beast.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <string_view>

#include <veltranquist_bridge/gateway/http/body_buffer_parser.hpp>
#include <veltranquist_bridge/gateway/http/field_line.hpp>
#include <veltranquist_bridge/proxy/message.hpp>

namespace veltranquist_bridge::proxy::request_parser {

class RequestParser final : public gateway::http::BodyBufferParser<true> {
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

 public:
  message::RequestHead head;
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  int version = 11;  // 10 for HTTP/1.0
  // The client waits for "100 Continue" before it sends the body; cleared once sent.
  bool continue_owed = false;

 private:
  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target, int v,
                       error_code&) override {
    verb = method;
    version = v;
    head.method.assign(method_str.data(), method_str.size());
    head.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = boost::beast::http::error::bad_version; }
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code& ec) override {
    // A field after a chunked body (a trailer) is no header of the request: it
    // arrives after the request was checked, and nothing upstream asks for it.
    if (this->is_header_done()) return;
    // The parser takes a repeated length when the values agree; a proxy must
    // not, since the next hop may frame the body by another of them.
    if (f == boost::beast::http::field::content_length) {
      if (seen_length_ || value.find(',') != string_view::npos) {
        ec = boost::beast::http::error::multiple_content_length;
        return;
      }
      seen_length_ = true;
    }
    // A coding other than chunked alone leaves the body's end unknown: read as
    // no body, the rest of it would be taken for the next request.
    if (f == boost::beast::http::field::transfer_encoding && !chunked_alone(value)) {
      ec = boost::beast::http::error::bad_transfer_encoding;
      return;
    }
    // An HTTP/1.0 client is never sent an interim answer.
    if (f == boost::beast::http::field::expect && version >= 11 && boost::beast::iequals(value, "100-continue"))
      continue_owed = true;
    head.headers.emplace(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }

  // Read here rather than with Beast's list readers: those end quietly at a
  // malformed element, so "chunked, @@@" would pass for chunked alone.
  static bool chunked_alone(string_view value) {
    bool chunked = false;
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view coding(value.substr(0, comma));
      value = comma == string_view::npos ? string_view() : value.substr(comma + 1);
      coding = gateway::http::trim_blanks(coding.substr(0, coding.find(';')));
      if (coding.empty()) continue;
      if (chunked || !boost::beast::iequals(coding, "chunked")) return false;
      chunked = true;
    }
    return chunked;
  }

  bool seen_length_ = false;
};

}  // namespace veltranquist_bridge::proxy::request_parser
