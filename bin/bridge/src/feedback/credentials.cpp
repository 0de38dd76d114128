/*
 * Builds, loads and stores the device's enrolment record. Gateway URLs are reduced to one
 * canonical origin, so different spellings of a gateway compare equal; creating, loading and
 * reading JSON all go through that parser. The kind of error a load returns matters to callers:
 * enrolment starts afresh on some kinds and stops on others.
 */
#include <veltranquist_bridge/feedback/credentials.hpp>

#include <boost/url/parse.hpp>

#include <veltranquist_bridge/feedback/install_lock.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::feedback::credentials {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

bool credential_well_formed(std::string_view credential) {
  return credential.starts_with(kDeviceCredentialPrefix) && credential.size() <= kMaxCredentialBytes;
}

FeedbackResult<GatewayOrigin> GatewayOrigin::parse(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  if (!u) return std::unexpected(FeedbackError::GatewayUrl{u.error().message()});
  const std::string scheme = lower(u->scheme());
  if (!u->has_authority() || u->encoded_host().empty()) return std::unexpected(FeedbackError::GatewayUrl{"empty host"});
  const std::string host = lower(u->encoded_host_address());
  // The address comes without its brackets; they go back on so that a port's colon stays distinct
  // from the address's own.
  const std::string host_text = u->host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]" : host;
  const bool loopback = host_text == "localhost" || host_text == "127.0.0.1" || host_text == "[::1]";
  if (!(scheme == "https" || (scheme == "http" && loopback))) return std::unexpected(FeedbackError::ForeignScope{});
  // An empty user name or password is no credential (browsers drop them too).
  if ((u->has_userinfo() && !u->encoded_user().empty()) || (u->has_password() && !u->encoded_password().empty()))
    return std::unexpected(FeedbackError::ForeignScope{});
  std::string origin = scheme + "://" + host_text;
  if (u->has_port() && !u->port().empty()) {
    unsigned long port = 0;
    for (char c : u->port()) {
      if (c < '0' || c > '9') return std::unexpected(FeedbackError::GatewayUrl{"invalid port number"});
      port = port * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so a long run of digits cannot overflow: "65536" is refused at
      // its fifth digit.
      if (port > 65535) return std::unexpected(FeedbackError::GatewayUrl{"invalid port number"});
    }
    // The scheme's default port is left out, so a URL that spells it matches one that does not.
    const unsigned long def = scheme == "https" ? 443 : 80;
    if (port != def) origin += ":" + std::to_string(port);
  }
  return GatewayOrigin(std::move(origin));
}

// A stored origin is held to the same rules as a caller's URL and comes out canonical.
void vq_json_read(veltranquist_json::tag<GatewayOrigin>, const veltranquist_json::Value& v, GatewayOrigin& out) {
  if (!v.is_string()) v.invalid_type("a string");
  auto o = GatewayOrigin::parse(v.str());
  if (!o) v.fail(o.error().message());
  out = std::move(*o);
}

void vq_json_write(veltranquist_json::Writer& w, const GatewayOrigin& o) { w.string(o.as_str()); }

FeedbackResult<Enrollment> Enrollment::create(std::string_view gateway_url, DeviceId device_id, UserId consumer_id,
                                              std::string credential) {
  if (!credential_well_formed(credential)) return std::unexpected(FeedbackError::EnrollmentRequired{});
  auto origin = VQ_TRY(GatewayOrigin::parse(gateway_url));
  return Enrollment{std::move(origin), std::move(device_id), std::move(consumer_id), ConsumerInstallationId::generate(),
                    std::move(credential)};
}

FeedbackResult<Enrollment> Enrollment::load(const std::filesystem::path& root, std::string_view gateway_url) {
  const auto path = root / std::string(kEnrollmentFile);
  std::error_code ec;
  // The size is checked first, so an oversized file is refused without being read. A missing file
  // ends here as EnrollmentRequired.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(FeedbackError::EnrollmentRequired{});
  if (size > kMaxEnrollmentFileBytes) return std::unexpected(FeedbackError::ForeignScope{});
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(FeedbackError::storage(path, text.error()));
  // The file can still vanish between the size check and the read.
  if (!*text) return std::unexpected(FeedbackError::EnrollmentRequired{});
  auto record = veltranquist_json::from_str<Enrollment>(**text);
  if (!record) return std::unexpected(FeedbackError::Data{record.error().message()});
  auto expected = VQ_TRY(GatewayOrigin::parse(gateway_url));
  if (record->gateway != expected) return std::unexpected(FeedbackError::ForeignScope{});
  return std::move(*record);
}

FeedbackResult<> Enrollment::save(const std::filesystem::path& root) const {
  const auto path = root / std::string(kEnrollmentFile);
  if (auto w = fsutil::atomic_write_0600(path, veltranquist_json::to_string(*this)); !w)
    return std::unexpected(FeedbackError::storage(path, w.error()));
  return {};
}

std::filesystem::path Enrollment::outbox_path(const std::filesystem::path& root) const {
  // The installation id and the credential are not part of the name, so enrolling again as the
  // same consumer and device at the same gateway keeps the same outbox.
  const std::string scope = gateway.as_str() + ":" + consumer_id.as_str() + ":" + device_id.as_str();
  return root / (hash::sha256_hex(scope) + ".json");
}

FeedbackResult<std::filesystem::path> metadata_root() {
  // The qualifier reaches the outer namespace's function; without it this one would call itself.
  auto root = feedback::metadata_root();
  if (!root) return std::unexpected(FeedbackError::EnrollmentRequired{});
  return *root;
}

}  // namespace veltranquist_bridge::feedback::credentials
