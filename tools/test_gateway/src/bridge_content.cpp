/*
 * Builds signed manifests, plugin archives and release downloads, and registers them on a Gateway.
 * A ManifestSpec becomes JSON text in manifest_payload, Signer::envelope wraps that text with a
 * signature, and serve publishes it beside the public key and the plugin files. Manifest and key
 * must come from the same Signer, because its constructor makes a new key pair. PluginSpec::digest
 * ties the parts together: it appears in the manifest and in the archive's URL. Releases go a
 * separate way, through release_json and serve_release, and are not signed here.
 */
#include <vq_test_gateway/bridge_content.hpp>

#include <sodium.h>
#include <zlib.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace vq_test_gateway::bridge {

namespace {

namespace json = boost::json;

std::string b64(const unsigned char* data, std::size_t n) {
  // sodium's length counts the closing NUL, so 32 bytes give a buffer of 45 and a text of 44
  // characters; the resize below drops the NUL.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string rfc3339(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : out) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

namespace {

// One ustar header block; paths here are short, so no prefix or long names.
std::string tar_header(const TarEntry& e) {
  std::string h(512, '\0');
  // Overwrites at most width bytes in place, so the block stays 512 bytes long; longer text is cut
  // to the field.
  auto put = [&](std::size_t at, std::size_t width, const std::string& text) {
    h.replace(at, std::min(width, text.size()), text.substr(0, width));
  };
  // Writes width - 1 zero-padded octal digits and leaves the field's last byte as the NUL it
  // already is: a size of 10 in a field of 12 becomes 00000000012.
  auto octal = [&](std::size_t at, std::size_t width, unsigned long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
    put(at, width - 1, buf);
  };
  put(0, 100, e.path);
  octal(100, 8, e.type == TarEntry::Type::Dir ? 0755 : 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  // Links and directories must state size 0, because tar_gz appends no data after their headers
  // and a reader would otherwise take the next header for content.
  octal(124, 12, e.type == TarEntry::Type::File ? e.bytes.size() : 0);
  octal(136, 12, 1700000000);
  const char type = e.type == TarEntry::Type::File      ? '0'
                    : e.type == TarEntry::Type::Dir     ? '5'
                    : e.type == TarEntry::Type::Symlink ? '2'
                                                        : '1';
  h[156] = type;
  put(157, 100, e.link);
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  // The checksum is defined over the header with its own field read as eight spaces, so they must
  // be in place before the sum. The result then overwrites seven of them with six digits and a
  // NUL, and the eighth stays a space. The largest possible sum, 512 * 255 = 130560, is 377000 in
  // octal and fits the six digits.
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  h.replace(148, 7, std::string(buf, 6) + '\0');
  return h;
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of the zlib
  // ones.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives the worst-case output size, which lets a single deflate call with Z_FINISH
  // do the whole job; total_out then trims the buffer.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    tar += tar_header(e);
    if (e.type == TarEntry::Type::File) {
      tar += e.bytes;
      // Pads the data to the next 512-byte boundary: 700 bytes get 324 zeros, and the outer modulo
      // keeps 512 bytes from getting a whole extra block.
      tar.append((512 - e.bytes.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  tar.append(1024, '\0');
  return gzip(tar);
}

Signer::Signer() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(pk_.data(), sk_.data());
}

std::string Signer::public_key() const { return b64(pk_.data(), pk_.size()); }

std::string Signer::sign(std::string_view text) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk_.data());
  return b64(sig, sizeof sig);
}

std::string Signer::envelope(const std::string& payload) const {
  json::object o;
  // The payload goes in as a JSON string, not as nested JSON, so a client that unescapes it gets
  // back exactly the bytes that were signed.
  o["payload"] = payload;
  o["signature"] = sign(payload);
  return json::serialize(o);
}

// Hashes one "path:sha256" line per file, followed by the version. Changing a path, a file's
// content, the order of the files or the version gives a new digest; the id and the hooks do not
// count.
std::string PluginSpec::digest() const {
  std::string all;
  for (const auto& [path, bytes] : files) all += path + ":" + sha256_hex(bytes) + "\n";
  return sha256_hex(all + version);
}

std::vector<TarEntry> PluginSpec::tar_entries() const {
  std::vector<TarEntry> out;
  for (const auto& [path, bytes] : files) out.push_back({path, bytes});
  return out;
}

std::string manifest_payload(const ManifestSpec& spec) {
  json::object m;
  m["manifest_version"] = spec.version;
  // The clock is read once, so not_before differs from issued_at by exactly the offset, which may
  // be negative.
  const auto now = now_secs();
  m["issued_at"] = rfc3339(now);
  m["not_before"] = rfc3339(now + spec.not_before_offset_secs);
  m["user_id"] = "user-1";
  m["user"] = json::object{{"id", "user-1"}, {"name", "Dev"}, {"email", spec.email}, {"roles", json::array{}}};
  json::array plugins;
  for (const auto& p : spec.plugins) {
    json::array files;
    for (const auto& [path, bytes] : p.files)
      files.push_back(json::object{{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
    // hooks, like managed_mcp_servers below, must hold valid JSON, since this parse throws
    // otherwise.
    plugins.push_back(json::object{{"id", p.id},
                                   {"version", p.version},
                                   {"sha256", p.digest()},
                                   {"files", std::move(files)},
                                   {"hooks", json::parse(p.hooks)}});
  }
  m["plugins"] = std::move(plugins);
  m["managed_mcp_servers"] = json::parse(spec.managed_mcp_servers);
  m["revocations"] = json::array{};
  json::array hosts;
  for (const auto& h : spec.enabled_hosts) hosts.push_back(json::string(h));
  m["enabled_hosts"] = std::move(hosts);
  std::string text = json::serialize(m);
  // Splices raw members in before the closing brace: {"a":1} with "b":2 becomes {"a":1,"b":2}. The
  // text is not parsed, so it must be comma-separated members without outer braces.
  if (!spec.extra_members.empty()) text = text.substr(0, text.size() - 1) + "," + spec.extra_members + "}";
  return text;
}

void serve(Gateway& gw, const Signer& signer, const ManifestSpec& spec, bool archives) {
  const std::string body = signer.envelope(manifest_payload(spec));
  // The tag depends on the version alone, so a changed manifest needs a new version or a client
  // holding the old tag gets a 304.
  const std::string etag = "\"" + spec.version + "\"";
  gw.handle("GET", "/v1/bridge/manifest", [body, etag](const CapturedRequest& r) {
    // An absent header is an empty optional: without If-None-Match the body is sent, and without
    // Cache-Control a matching tag is enough for the 304.
    if (r.header("if-none-match") == etag && r.header("cache-control") != "no-cache") {
      Reply not_modified;
      not_modified.status = 304;
      return not_modified;
    }
    Reply ok = Reply::text(200, body, "application/json");
    ok.headers.emplace_back("etag", etag);
    return ok;
  });
  gw.on("GET", "/v1/bridge/pubkey",
        Reply::text(200, json::serialize(json::object{{"pubkey", signer.public_key()}}), "application/json"));
  for (const auto& p : spec.plugins) {
    const std::string base = "/v1/bridge/plugins/" + p.id;
    if (archives)
      gw.on("GET", base + "/archive/" + p.digest(),
            Reply{200, {{"content-type", "application/gzip"}}, tar_gz(p.tar_entries())});
    else
      gw.on("GET", base + "/archive/" + p.digest(), Reply::text(404, "archives are not served"));
    // The single files are served whether or not archives are.
    for (const auto& [path, bytes] : p.files)
      gw.on("GET", base + "/" + path, Reply{200, {{"content-type", "application/octet-stream"}}, bytes});
  }
}

std::string release_json(const ReleaseSpec& spec) {
  json::object r;
  r["version"] = spec.version;
  // A value set in the spec wins even if it does not match the archive; otherwise hash and size
  // are computed from the archive's bytes.
  r["sha256"] = spec.sha256.value_or(sha256_hex(spec.archive));
  r["size"] = spec.size.value_or(spec.archive.size());
  if (spec.notes_url) r["notes_url"] = *spec.notes_url;
  return json::serialize(r);
}

void serve_release(Gateway& gw, const ReleaseSpec& spec) {
  gw.on("GET", "/v1/bridge/latest", Reply::text(200, release_json(spec), "application/json"));
  Reply download{200, {{"content-type", "application/zip"}}};
  download.framing = Reply::Framing::Chunked;
  // A step of 0 would never advance the loop, so it becomes 1. Ten bytes with a step of 4 are sent
  // as pieces of 4, 4 and 2.
  const std::size_t step = spec.piece_size == 0 ? 1 : spec.piece_size;
  for (std::size_t at = 0; at < spec.archive.size(); at += step)
    download.pieces.push_back(spec.archive.substr(at, step));
  gw.on("GET", "/v1/bridge/download/" + spec.platform, std::move(download));
}

}  // namespace vq_test_gateway::bridge
