/*
 * Keeps the loopback secret in a private file and hands it out to the proxy and to profile
 * writers. Starting the proxy may repair or mint the file, writing a profile only reads it, and a
 * reset removes it and mints anew. Both ways of minting go through one helper, which returns what
 * the file holds afterwards. An empty file is an error throughout and is never replaced silently.
 * Logs carry a fingerprint in place of the secret.
 */
#include <veltranquist_bridge/proxy/secret.hpp>

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::proxy::secret {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::proxy::secret";

fsutil::IoError not_found(std::string text) {
  return fsutil::IoError(std::make_error_code(std::errc::no_such_file_or_directory), std::move(text));
}

fsutil::IoError no_config_dir() { return not_found("no config dir"); }

// Encodes 32 random bytes as 43 characters. A failing generator throws instead of returning an
// IoError, so callers that only check the result do not catch it.
std::string random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the random generator failed");
  std::string text = base64::encode_url_no_pad(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // The raw bytes are wiped once the text exists.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return text;
}

fsutil::IoError empty_secret(const std::filesystem::path& path) {
  return fsutil::IoError(std::make_error_code(std::errc::invalid_argument),
                         path.string() + ": loopback secret is empty; re-apply enrollment");
}

// Mints unless another process got there first; either way the secret that
// ends up in the file is the one returned, so every process serves the text
// agents were configured from.
[[nodiscard]] fsutil::IoResult<ids::LoopbackSecret> mint(const std::filesystem::path& path,
                                                         const private_file::Ops& ops, bool& created) {
  // The random text is drawn before it is known whether it will be needed; when another process
  // created the file first, it is dropped.
  auto minted = private_file::mint(path, random_secret(), ops);
  if (!minted) return std::unexpected(minted.error());
  created = minted->created;
  // The other writer's file may hold nothing but white space, which trims to an empty secret.
  if (minted->text.empty()) return std::unexpected(empty_secret(path));
  return ids::LoopbackSecret(std::move(minted->text));
}

}  // namespace

std::string ResetBlocked::message() const {
  return source.message() + "; delete " + path.string() + " as an administrator, then start the bridge again";
}

// Keeps the code of the failed removal, so a caller can still test for it, and changes only the
// text.
fsutil::IoError ResetBlocked::into_io() const { return fsutil::IoError(source.code(), message()); }

std::optional<std::filesystem::path> secret_path() {
  auto dir = basedirs::bridge_config_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(kFileName);
}

// Reads without repairing or minting. An absent file is a success holding no secret, while an
// empty or unreadable one is an error.
fsutil::IoResult<std::optional<ids::LoopbackSecret>> load(const std::filesystem::path& path,
                                                          const private_file::Ops& ops) {
  auto text = ops.read(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    obs::info(kTarget, "loopback secret file not present; will mint on proxy_init", {{"path", path.string()}});
    return std::optional<ids::LoopbackSecret>();
  }
  auto trimmed = private_file::trim(**text);
  if (trimmed.empty()) return std::unexpected(empty_secret(path));
  return std::optional<ids::LoopbackSecret>(ids::LoopbackSecret(std::string(trimmed)));
}

fsutil::IoResult<ids::LoopbackSecret> proxy_init() {
  auto path = secret_path();
  if (!path) return std::unexpected(no_config_dir());
  return proxy_init_at(*path);
}

// A secret that is present is returned unchanged, so restarting the proxy does not make existing
// profiles stale. Only an absent file, or an unreadable one that could be removed, leads to
// minting.
fsutil::IoResult<ids::LoopbackSecret> proxy_init_at(const std::filesystem::path& path, const private_file::Ops& ops) {
  auto read = private_file::read_or_repair(path, ops, kTarget, reapply_hint());
  if (!read) return std::unexpected(read.error());
  if (read->text) {
    if (read->text->empty()) return std::unexpected(empty_secret(path));
    return ids::LoopbackSecret(std::move(*read->text));
  }
  // After a repair this line would be untrue, as the file was there.
  if (!read->repaired)
    obs::info(kTarget, "loopback secret file not present; will mint on proxy_init", {{"path", path.string()}});
  bool created = false;
  auto secret = mint(path, ops, created);
  // When another process won the race, its secret is returned without being announced as fresh.
  if (secret && created) {
    obs::info(kTarget, "minted fresh loopback secret",
              {{"path", path.string()}, {"fp", fingerprint(secret->expose())}, {"remediation", reapply_hint()}});
  }
  return secret;
}

fsutil::IoResult<ids::LoopbackSecret> for_profile() {
  auto path = secret_path();
  if (!path) return std::unexpected(no_config_dir());
  return for_profile_at(*path);
}

// Never mints: a profile is written only from a secret that already exists, so an absent file
// becomes an error here.
fsutil::IoResult<ids::LoopbackSecret> for_profile_at(const std::filesystem::path& path, const private_file::Ops& ops) {
  auto loaded = load(path, ops);
  if (!loaded) {
    // The bare error would not say what to do about the file, so it is wrapped in the longer
    // message, still as permission denied.
    if (loaded.error().is(std::errc::permission_denied))
      return std::unexpected(UnreadableFile{path, loaded.error()}.into_io());
    return std::unexpected(loaded.error());
  }
  if (!*loaded) return std::unexpected(not_found("loopback secret unavailable; proxy has not been started"));
  return std::move(**loaded);
}

fsutil::IoResult<std::pair<ids::LoopbackSecret, std::filesystem::path>> reset() {
  auto path = secret_path();
  if (!path) return std::unexpected(no_config_dir());
  auto secret = reset_at(*path);
  if (!secret) return std::unexpected(secret.error());
  return std::pair{std::move(*secret), *path};
}

fsutil::IoResult<ids::LoopbackSecret> reset_at(const std::filesystem::path& path, const private_file::Ops& ops) {
  // The removal has to succeed first, because minting keeps an existing file and would return the
  // old secret.
  if (auto removed = ops.remove(path); !removed) return std::unexpected(ResetBlocked{path, removed.error()}.into_io());
  bool created = false;
  // The created flag is not looked at: if another process mints between the two steps, its secret
  // is just as new and is the one returned.
  auto secret = mint(path, ops, created);
  if (!secret) return secret;
  obs::warn(kTarget, "loopback secret reset; every installed host profile is now stale",
            {{"path", path.string()}, {"fp", fingerprint(secret->expose())}, {"remediation", reapply_hint()}});
  return secret;
}

std::string fingerprint(std::string_view text) {
  // A fixed mark, since the hash of an empty text would look like that of a real secret.
  if (text.empty()) return "<empty>";
  // Eight hexadecimal digits, or 32 bits, are enough to tell two secrets apart in a log without
  // showing either.
  return hash::sha256_hex(text).substr(0, 8);
}

std::string reapply_hint() {
  const std::string slug(brand::get().slug);
  return "re-apply the host profile from the bridge (Re-apply in the app, or `" + slug +
         " install --apply`), then restart the client. A client that was never enrolled has no profile to re-apply "
         "— enrol it with `" +
         slug + " install --host <id>` (for example `--host opencode`), then restart the client";
}

// Every request is checked against the secret and each host's token: a word at
// a time keeps that cheap, and nothing depends on where the texts differ.
bool constant_time_eq(std::string_view a, std::string_view b) {
  // Texts of different length are told apart at once, so the time taken can reveal the length but
  // not the content.
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    // Copying avoids an unaligned read, as the text may start at any address.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
    // Keeps the compiler from ending the loop early once a difference is seen.
    __asm__("" : "+r"(diff));
  }
  // The tail as the last eight bytes, some of them compared twice.
  if (i < n && n >= 8) {
    std::uint64_t x, y;
    // With 43 characters the loop above covers bytes 0 to 39 and this word covers 35 to 42: five
    // are compared again, which cannot change the outcome, and three are new.
    std::memcpy(&x, a.data() + n - 8, 8);
    std::memcpy(&y, b.data() + n - 8, 8);
    diff |= x ^ y;
    __asm__("" : "+r"(diff));
    i = n;
  }
  // Runs only for texts shorter than eight bytes, where no whole word can be read.
  for (; i < n; ++i) {
    diff |= static_cast<std::uint64_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    __asm__("" : "+r"(diff));
  }
  // Every difference has left a bit set in the total, so zero means equal; two empty texts are
  // equal too.
  return diff == 0;
}

bool verify(std::string_view presented, const ids::LoopbackSecret& secret) {
  return constant_time_eq(presented, secret.expose());
}

}  // namespace veltranquist_bridge::proxy::secret
