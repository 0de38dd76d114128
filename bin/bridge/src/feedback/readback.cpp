/*
 * Puts a plan's files into a skill folder and, as a separate step, compares the folder with the
 * plan to build a receipt request. materialize and verify both begin with validate_plan and turn
 * each planned path into a location through resolve. materialize also keeps a sidecar list of the
 * paths it wrote, from which its next run learns which files the plan has dropped. verify takes
 * nothing from materialize: it reads the files again and stops at the first difference, so a
 * request exists only if every check passed.
 */
#include <veltranquist_bridge/feedback/readback.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <vector>

#include <veltranquist_bridge/feedback/outbox.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/try.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::feedback::readback {

namespace {

namespace rc = veltranquist_models::feedback::receipts;

// The view borrows the vector's memory, so the vector must outlive it.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

FeedbackError storage_errno(const std::filesystem::path& path, int err) {
  return FeedbackError::storage(fsutil::io_context(path.string(), fsutil::IoError::from_errno(err)));
}

// lstat does not follow links, so a link named SKILL.md does not count as present. Any lstat error
// counts as absent too.
bool skill_file_present(const std::filesystem::path& folder) {
  struct stat st {};
  return ::lstat((folder / "SKILL.md").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ContentDigest digest_of(std::string_view bytes) { return *ContentDigest::try_from(hash::sha256_hex(bytes)); }

// Canonical files are only counted here; verify matches them to runtime files.
FeedbackResult<> validate_plan(const ConsumerInstallationPlan& plan) {
  const auto invalid = [] { return std::unexpected(FeedbackError::readback(ReadbackFault::PlanInvalid{})); };
  if (plan.runtime_files.empty() || plan.runtime_files.size() > 8192 || plan.canonical_files.size() > 4096)
    return invalid();
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  bool skill = false;
  for (const auto& f : plan.runtime_files) {
    if (auto ok = veltranquist_models::feedback::validate_relative_path(f.path); !ok)
      return std::unexpected(FeedbackError::Contract{ok.error()});
    total += f.bytes.size();
    // The total is tested after each file. Paths are compared byte by byte, so "a/b" and "a/B"
    // count as two.
    if (total > kMaxPlanContentBytes || !seen.insert(f.path).second) return invalid();
    if (f.path == "SKILL.md") skill = true;
  }
  if (!skill) return invalid();
  return {};
}

FeedbackResult<std::filesystem::path> resolve(const std::filesystem::path& folder, std::string_view path) {
  if (auto ok = veltranquist_models::feedback::validate_relative_path(path); !ok)
    return std::unexpected(FeedbackError::Contract{ok.error()});
  std::filesystem::path at = folder;
  // The lambda reads `at` by reference, so each call tests the path as built so far.
  auto check = [&]() -> FeedbackResult<> {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // A part that does not exist yet is accepted, because materialize resolves paths before it
      // writes them. Callers that need the file must test for it themselves.
      if (errno == ENOENT) return {};
      return std::unexpected(storage_errno(at, errno));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(FeedbackError::readback(ReadbackFault::UnsafePath{at}));
    return {};
  };
  // The folder itself is tested before any segment is added.
  VQ_TRY(check());
  std::size_t start = 0;
  // For "docs/a.md" the loop tests folder/docs, then folder/docs/a.md, and stops because no slash
  // is left.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    at /= std::string(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    VQ_TRY(check());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return at;
}

// The order matters: the old list is read, the new files are written, dropped files are removed,
// and the new list is stored last.
FeedbackResult<> materialize(const std::filesystem::path& folder, const ConsumerInstallationPlan& plan) {
  if (auto ok = validate_plan(plan); !ok) return ok;
  // SKILL.md must be there already, although the plan brings its own, so a folder without an
  // installed skill is refused.
  if (!skill_file_present(folder)) return std::unexpected(FeedbackError::readback(ReadbackFault::SkillMissing{}));
  const auto sidecar = folder / std::string(kSidecarFile);
  std::vector<std::string> previous;
  {
    struct stat st {};
    if (::lstat(sidecar.c_str(), &st) == 0) {
      // The size is tested before reading, so an oversized sidecar is never loaded into memory.
      if (static_cast<std::uintmax_t>(st.st_size) > kMaxSidecarBytes)
        return std::unexpected(FeedbackError::readback(ReadbackFault::SidecarOversized{}));
      auto text = fsutil::read_optional(sidecar);
      if (!text) return std::unexpected(FeedbackError::storage(sidecar, text.error()));
      if (*text) {
        auto list = veltranquist_json::from_str<std::vector<std::string>>(**text);
        if (!list) return std::unexpected(FeedbackError::Data{list.error().message()});
        previous = std::move(*list);
      }
    } else if (errno != ENOENT) {
      return std::unexpected(storage_errno(sidecar, errno));
    }
  }
  std::vector<std::string> written;
  std::set<std::string> planned;
  for (const auto& f : plan.runtime_files) {
    auto target = VQ_TRY(resolve(folder, f.path));
    if (auto w = fsutil::atomic_write_0644(target, as_text(f.bytes)); !w)
      return std::unexpected(FeedbackError::storage(target, w.error()));
    // chmod is not subject to the umask, so the file gets exactly the mode that verify later
    // demands.
    if (::chmod(target.c_str(), f.executable ? 0755 : 0644) != 0) return std::unexpected(storage_errno(target, errno));
    written.push_back(f.path);
    planned.insert(f.path);
  }
  // If the old list holds SKILL.md, a.md and b.md and the plan has only the first two, b.md is
  // deleted. Directories left empty stay.
  for (const auto& old : previous) {
    if (planned.contains(old)) continue;
    // Paths from the sidecar pass the same checks as planned ones, so a changed list cannot name a
    // target outside the folder.
    auto target = VQ_TRY(resolve(folder, old));
    // A file that is already gone counts as removed, which lets an interrupted run be repeated.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(storage_errno(target, errno));
  }
  // Until this write succeeds the previous list stays in place, so a run that failed earlier does
  // not forget which old files are still to be removed.
  if (auto w = fsutil::atomic_write_0600(sidecar, veltranquist_json::to_string(written)); !w)
    return std::unexpected(FeedbackError::storage(sidecar, w.error()));
  return {};
}

FeedbackResult<ConsumerReceiptRequest> verify(const std::filesystem::path& folder, const ConsumerInstallationPlan& plan,
                                              const veltranquist_identifiers::ConsumerInstallationId& installation_id) {
  VQ_TRY(validate_plan(plan));
  std::vector<rc::RuntimeFileReadback> runtime;
  for (const auto& f : plan.runtime_files) {
    auto target = VQ_TRY(resolve(folder, f.path));
    struct stat st {};
    // Unlike in resolve, a missing file is an error here.
    if (::lstat(target.c_str(), &st) != 0) return std::unexpected(storage_errno(target, errno));
    const auto mismatch = [&] {
      return std::unexpected(FeedbackError::readback(ReadbackFault::ContentMismatch{f.path}));
    };
    // A wrong type or size is refused before the content is read.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.bytes.size()) return mismatch();
    auto content = fsutil::read_optional_bytes(target);
    if (!content) return std::unexpected(FeedbackError::storage(target, content.error()));
    if (!*content || **content != as_text(f.bytes)) return mismatch();
    // The mask covers the setuid, setgid and sticky bits as well, so 02755 does not pass for 0755.
    if ((st.st_mode & 07777) != (f.executable ? 0755u : 0644u))
      return std::unexpected(FeedbackError::readback(ReadbackFault::ModeMismatch{f.path}));
    // Both checks have passed by this point, which is what the two Verified values rest on.
    runtime.push_back({f.path, digest_of(**content), f.bytes.size(), f.executable, rc::ReadbackStatus::Verified,
                       rc::ReadbackStatus::Verified});
  }
  std::vector<rc::FileReadback> files;
  for (const auto& c : plan.canonical_files) {
    // The path "guide.md" of revision "r1" is looked up as ".veltranquist-source/r1/guide.md".
    const std::string source = std::string(kSourceFolder) + "/" + c.revision_id.as_str() + "/" + c.path;
    // The search runs over the results gathered above, so the canonical digest is compared with
    // bytes read from disk without reading them twice. A canonical file absent from the runtime
    // files is an error.
    auto found = std::find_if(runtime.begin(), runtime.end(), [&](const auto& r) { return r.path == source; });
    if (found == runtime.end())
      return std::unexpected(FeedbackError::readback(ReadbackFault::CanonicalMissing{source}));
    if (found->digest != c.digest || found->bytes != c.bytes || found->executable != c.executable)
      return std::unexpected(FeedbackError::readback(ReadbackFault::ContentMismatch{source}));
    // The copy takes its check results from the file that was read, replacing whatever the plan
    // carried.
    auto confirmed = c;
    confirmed.content_check = found->content_check;
    confirmed.mode_check = found->mode_check;
    files.push_back(std::move(confirmed));
  }
  ConsumerReceiptRequest r;
  r.installation_id = installation_id;
  r.publication_id = plan.publication_id;
  r.resource_id = plan.resource_id;
  r.revision_id = plan.revision_id;
  r.generation = plan.generation;
  r.bundle_digest = plan.bundle_digest;
  r.host = plan.host;
  r.observed_at = outbox::system_now();
  r.files = std::move(files);
  r.runtime_files = std::move(runtime);
  return r;
}

}  // namespace veltranquist_bridge::feedback::readback
