#pragma once
// Reads records from TOML text with the same record declarations and rules as
// JSON: the TOML tree is laid down as a document and read by the record readers.
#include <expected>
#include <string>
#include <string_view>
#include <veltranquist_bridge/try.hpp>

#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::config::toml_read {

// The TOML text as a document whose positions are TOML lines and columns. A
// syntax error (duplicate keys included) gives the parser's text.
[[nodiscard]] std::expected<veltranquist_json::Document, veltranquist_json::Error> to_document(std::string_view text);

template <class T>
[[nodiscard]] std::expected<T, veltranquist_json::Error> from_toml(std::string_view text) {
  auto doc = VQ_TRY(to_document(text));
  return veltranquist_json::from_document<T>(doc);
}

}  // namespace veltranquist_bridge::config::toml_read
