#pragma once
// The reader's message for a text, or the empty text when it reads.
#include <string>
#include <string_view>

#include <veltranquist_json/codec.hpp>

template <class T>
std::string error_of(std::string_view text) {
  auto r = veltranquist_json::from_str<T>(text);
  return r ? std::string() : r.error().message();
}
