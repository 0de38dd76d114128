/*
 * Makes copies of an error with or without its URL, and puts its display text together.
 */
#include <veltranquist_bridge/gateway/http/error.hpp>

namespace veltranquist_bridge::gateway::http {

HttpError HttpError::with_url(std::string url) const& {
  HttpError e = *this;
  e.url_ = std::move(url);
  return e;
}

HttpError HttpError::without_url() const& {
  HttpError e = *this;
  e.url_.reset();
  return e;
}

std::string HttpError::message() const {
  std::string out;
  switch (kind_) {
    case Kind::Builder: out = "builder error"; break;
    case Kind::Request: out = "error sending request"; break;
    case Kind::Body: out = "error reading response body"; break;
    case Kind::Decode: out = "error decoding response body"; break;
  }
  if (url_) out.append(" for url (").append(*url_).append(")");
  // The detail comes last: a Request error with URL u and detail "no addresses found" reads "error
  // sending request for url (u): no addresses found".
  if (!detail_.empty()) out.append(": ").append(detail_);
  return out;
}

}  // namespace veltranquist_bridge::gateway::http
