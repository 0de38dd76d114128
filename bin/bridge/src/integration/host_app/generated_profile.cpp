/*
 * Builds an Apple configuration profile as XML text and stores such files in a folder that belongs
 * to the current user. `profile_uuids` makes the pair of UUIDs a `ProfileDocument` needs,
 * `configuration_profile` renders the document, and `write` or `write_in` saves the bytes. The
 * functions share no state: rendering touches no disk, and writing does not look at the bytes it
 * is given. `write` only finds the system's temporary folder and leaves the rest to `write_in`,
 * which stops at the first step that fails.
 */
#include <veltranquist_bridge/integration/host_app/generated_profile.hpp>

#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_identifiers/uuid.hpp>

namespace veltranquist_bridge::integration::host_app::generated_profile {

namespace {

// Changes ASCII letters only, whatever the locale; digits and hyphens pass through, so "3f-a0"
// becomes "3F-A0".
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The text form of a UUID has 36 characters, four of them hyphens; dropping those leaves 32
// digits.
std::string hex32(const veltranquist_identifiers::Uuid& u) {
  std::string out;
  for (char c : u.to_string()) {
    if (c != '-') out += c;
  }
  return out;
}

// The folder sits in a temporary folder other users may write to: a folder or
// link they planted there must not receive a profile that carries a token.
[[nodiscard]] fsutil::IoResult<> check_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // `lstat` describes a link itself where `stat` would follow it, so even a link to a folder of
  // this user fails the directory test below.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(fsutil::IoError::from_errno(errno));
  // The effective user is the one compared, since files this process creates belong to that user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(fsutil::IoError(std::make_error_code(std::errc::permission_denied),
                                           folder.string() + " is not a private folder of this user"));
  return {};
}

}  // namespace

std::string configuration_profile(const ProfileDocument& d) {
  using config::store::plist::escape;
  // The pieces stand in document order, and the last one closes the plist element that the header
  // has to have opened. The eight text fields pass through `escape`, so "A & B" cannot break the
  // XML; `payload_body` goes in as it is, so its builder must have escaped the values inside it.
  return config::cat(config::store::plist::kDocumentHeader,
                     "<dict>\n"
                     "    <key>PayloadType</key>\n"
                     "    <string>Configuration</string>\n"
                     "    <key>PayloadVersion</key>\n"
                     "    <integer>1</integer>\n"
                     "    <key>PayloadIdentifier</key>\n"
                     "    <string>",
                     escape(d.identifier),
                     "</string>\n"
                     "    <key>PayloadUUID</key>\n"
                     "    <string>",
                     escape(d.profile_uuid),
                     "</string>\n"
                     "    <key>PayloadDisplayName</key>\n"
                     "    <string>",
                     escape(d.display_name),
                     "</string>\n"
                     "    <key>PayloadDescription</key>\n"
                     "    <string>",
                     escape(d.description),
                     "</string>\n"
                     "    <key>PayloadOrganization</key>\n"
                     "    <string>",
                     escape(d.organization),
                     "</string>\n"
                     "    <key>PayloadScope</key>\n"
                     "    <string>User</string>\n"
                     "    <key>PayloadRemovalDisallowed</key>\n"
                     "    <false/>\n"
                     "    <key>PayloadContent</key>\n"
                     "    <array>\n"
                     "      <dict>\n"
                     "        <key>PayloadType</key>\n"
                     "        <string>",
                     escape(d.payload_type),
                     "</string>\n"
                     "        <key>PayloadIdentifier</key>\n"
                     "        <string>",
                     escape(d.identifier),
                     ".payload</string>\n"
                     "        <key>PayloadUUID</key>\n"
                     "        <string>",
                     escape(d.payload_uuid),
                     "</string>\n"
                     "        <key>PayloadVersion</key>\n"
                     "        <integer>1</integer>\n"
                     "        <key>PayloadDisplayName</key>\n"
                     "        <string>",
                     escape(d.payload_display_name),
                     "</string>\n"
                     "        <key>PayloadEnabled</key>\n"
                     "        <true/>\n",
                     d.payload_body,
                     "      </dict>\n"
                     "    </array>\n"
                     "</dict>\n"
                     "</plist>\n");
}

// Both halves are plain strings, so a caller that takes them in the wrong order still compiles.
std::pair<std::string, std::string> profile_uuids() {
  auto payload = upper(veltranquist_identifiers::Uuid::new_v4().to_string());
  auto profile = upper(veltranquist_identifiers::Uuid::new_v4().to_string());
  return {std::move(payload), std::move(profile)};
}

fsutil::IoResult<std::filesystem::path> write_in(const std::filesystem::path& temp_dir, std::string_view stem,
                                                 std::string_view extension, std::string_view bytes) {
  const auto folder = temp_dir / std::string(brand::get().data_dir_name);
  if (auto r = fsutil::create_dir_all_mode_0700(folder); !r) return std::unexpected(r.error());
  // Comes after the creation so that it judges the folder that is now there, whoever made it, and
  // before the write so that no bytes land in a rejected one.
  if (auto r = check_private_folder(folder); !r) return std::unexpected(r.error());
  // A fresh UUID for each call keeps two writes with the same stem apart; earlier files are not
  // replaced.
  const auto path =
      folder / (std::string(stem) + "-" + hex32(veltranquist_identifiers::Uuid::new_v4()) + std::string(extension));
  if (auto r = fsutil::atomic_write_0600(path, bytes); !r) return std::unexpected(r.error());
  return path;
}

fsutil::IoResult<std::filesystem::path> write(std::string_view stem, std::string_view extension,
                                              std::string_view bytes) {
  // The overload with an error code reports a missing temporary folder as a value, like the other
  // failures here, instead of throwing.
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(fsutil::IoError(ec, "temporary folder: " + ec.message()));
  return write_in(temp, stem, extension, bytes);
}

}  // namespace veltranquist_bridge::integration::host_app::generated_profile
