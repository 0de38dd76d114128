#pragma once
// The bearer credential the whole bridge passes around (cached, printed for
// agents, injected by the proxy) and the JSON form of a header map.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::gateway::types {

struct HeaderMapError {
  enum class Kind { NonAsciiValue, InvalidName, InvalidValue };
  Kind kind;
  std::string detail;  // the header parser's own text

  // "non-ascii header value: {}", "invalid header name: {}", "invalid header value: {}"
  std::string message() const;
};

// Header name to value. Names are kept in lower case, so a later name that
// differs only in case replaces the earlier one.
class HeaderMap {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  // Fails when the name is not an HTTP token or the value holds control bytes.
  [[nodiscard]] std::expected<void, HeaderMapError> insert(std::string_view name, std::string_view value);
  // Stores without checking; writing reports what does not fit.
  void insert_unchecked(std::string_view name, std::string value);

  const std::string* get(std::string_view name) const;
  const Map& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  bool operator==(const HeaderMap&) const = default;

  // The first header that cannot be written: a name that is not a token, or a
  // value outside visible ASCII.
  [[nodiscard]] std::expected<void, HeaderMapError> check_writable() const;

 private:
  Map entries_;
};

bool valid_header_name(std::string_view name);
// Visible ASCII, space and tab: what can be sent and shown as text.
bool visible_ascii_header_value(std::string_view value);

void vq_json_read(veltranquist_json::tag<HeaderMap>, const veltranquist_json::Value& v, HeaderMap& out);
// Writes whatever it holds; use the checked entry points below for output.
void vq_json_write(veltranquist_json::Writer& w, const HeaderMap& m);
inline constexpr std::string_view vq_json_expected(veltranquist_json::tag<HeaderMap>) {
  return "a map of HTTP header names to values";
}

struct HelperOutput {
  std::string token;
  std::uint64_t ttl = 0;  // seconds from issue
  HeaderMap headers;
  bool operator==(const HelperOutput&) const = default;
};
VQ_JSON_RECORD(HelperOutput, req("token", &HelperOutput::token), req("ttl", &HelperOutput::ttl),
               def("headers", &HelperOutput::headers))

// Compact JSON; a header that cannot be written fails the whole output.
[[nodiscard]] std::expected<std::string, HeaderMapError> to_json(const HelperOutput& output);
[[nodiscard]] std::expected<std::string, HeaderMapError> to_json_pretty(const HelperOutput& output);

}  // namespace veltranquist_bridge::gateway::types
