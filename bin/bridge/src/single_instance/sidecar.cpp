#include <veltranquist_bridge/single_instance/sidecar.hpp>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

namespace veltranquist_bridge::single_instance {

namespace fs = std::filesystem;
namespace json = boost::json;

// The one (de)serialisation pair of the record; everything else goes through it.
std::string sidecar_to_json(const RunningSidecar& record) {
  json::object o;
  o["pid"] = record.pid;
  o["port"] = record.port;
  o["token"] = record.token;
  return json::serialize(o);
}

namespace {

template <class U>
std::expected<U, std::string> read_unsigned(const json::value& v, const char* expected) {
  if (v.is_uint64() && v.get_uint64() <= std::numeric_limits<U>::max()) return static_cast<U>(v.get_uint64());
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) <= std::numeric_limits<U>::max())
    return static_cast<U>(v.get_int64());
  return std::unexpected(std::string("invalid value: ") + json::serialize(v) + ", expected " + expected);
}

}  // namespace

std::expected<RunningSidecar, std::string> sidecar_from_json(std::string_view text) {
  json::error_code ec;
  json::parse_options opts;
  opts.max_depth = 128;
  json::value doc = json::parse(text, ec, {}, opts);
  if (ec) return std::unexpected(ec.message());

  const json::value* pid = nullptr;
  const json::value* port = nullptr;
  const json::value* token = nullptr;
  if (doc.is_object()) {
    for (const auto& kv : doc.get_object()) {
      if (kv.key() == "pid") pid = &kv.value();
      else if (kv.key() == "port") port = &kv.value();
      else if (kv.key() == "token") token = &kv.value();
    }
  } else if (doc.is_array()) {
    const auto& a = doc.get_array();
    if (a.size() > 3) return std::unexpected(std::string("invalid length 4, expected struct RunningSidecar with 3 elements"));
    if (a.size() > 0) pid = &a[0];
    if (a.size() > 1) port = &a[1];
    if (a.size() > 2) token = &a[2];
  } else {
    return std::unexpected(std::string("invalid type: ") + json::serialize(doc) + ", expected struct RunningSidecar");
  }
  if (!pid) return std::unexpected(std::string("missing field `pid`"));
  if (!port) return std::unexpected(std::string("missing field `port`"));
  if (!token) return std::unexpected(std::string("missing field `token`"));

  RunningSidecar out;
  auto p = read_unsigned<std::uint32_t>(*pid, "u32");
  if (!p) return std::unexpected(p.error());
  out.pid = *p;
  auto q = read_unsigned<std::uint16_t>(*port, "u16");
  if (!q) return std::unexpected(q.error());
  out.port = *q;
  if (!token->is_string()) {
    return std::unexpected(std::string("invalid type: ") + json::serialize(*token) + ", expected a string");
  }
  out.token = std::string(token->get_string());
  return out;
}

std::string SidecarReadError::message() const {
  return kind == Kind::Unreadable ? error.message() : detail;
}

std::expected<std::optional<RunningSidecar>, SidecarReadError> read_sidecar(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    std::error_code exists_ec;
    if (!fs::exists(path, exists_ec) && !exists_ec) return std::optional<RunningSidecar>();
    return std::unexpected(SidecarReadError{SidecarReadError::Kind::Unreadable, ec, {}});
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(
        SidecarReadError{SidecarReadError::Kind::Unreadable, std::make_error_code(std::errc::io_error), {}});
  }
  auto record = sidecar_from_json(buf.str());
  if (!record) return std::unexpected(SidecarReadError{SidecarReadError::Kind::Malformed, {}, record.error()});
  return std::optional<RunningSidecar>(std::move(*record));
}

std::string SidecarRemoveError::message() const {
  if (!error) return path.string() + ": sidecar removal did not land";
  return error.message();
}

std::expected<void, SidecarRemoveError> remove_sidecar(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a missing file is not an error here
  if (ec) return std::unexpected(SidecarRemoveError{path, ec});
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(SidecarRemoveError{path, {}});
  if (errno != ENOENT) return std::unexpected(SidecarRemoveError{path, std::error_code(errno, std::generic_category())});
  return {};
}

}  // namespace veltranquist_bridge::single_instance
