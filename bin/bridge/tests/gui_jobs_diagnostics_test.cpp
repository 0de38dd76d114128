// The diagnostics area's actions: the configuration-folder repair and how its
// result is answered, and the support bundle with what it takes in and leaves out.
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/handlers/diagnostics.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/logging/tracing_init.hpp>

#include "gui_jobs_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace diag = vb::gui::handlers::diagnostics;
namespace bundle = vb::gui::handlers::diagnostics_bundle;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vb::gui_test::AppFixture;
using vb::gui_test::pushes;
using vb::gui_test::replies_to;
using vb::gui_test::UiEvent;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads n bytes from the highest offset down, so the byte at `at` ends up lowest: the bytes 50 4b
// 01 02 give 0x02014b50. n may be at most 4, or the high bytes are shifted out. The unsigned cast
// keeps bytes above 0x7f from sign-extending over the rest, and b.at throws on a truncated archive
// instead of reading past its end.
std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

// size must be the exact uncompressed length, since the output buffer never grows. With Z_FINISH
// in a single call, zlib reports Z_STREAM_END only when the whole stream was consumed and fitted,
// so a wrong size in the directory shows up as a failed check here.
std::string inflate_raw(const std::string& data, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  // Negative window bits select raw deflate, without the zlib header and trailer. That is how zip
  // stores its entries; a positive value would make inflate reject the first bytes.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// The entries of the archive through its central directory, each checked
// against its local header and its CRC.
Entries read_zip(const fs::path& path) {
  const auto bytes = vb::fsutil_test::slurp(path);
  Entries out;
  // The search runs backwards because the end record closes the archive, while the same four bytes
  // could turn up by chance in compressed data before it.
  const auto end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end of central directory in " << path;
    return out;
  }
  // The end record holds the entry count at offset 10 and the position of the central directory at
  // offset 16, so the entries are walked without scanning the file for headers.
  const auto count = le(bytes, end + 10, 2);
  std::size_t at = le(bytes, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(bytes, at, 4), 0x02014b50u);
    const auto crc = le(bytes, at + 16, 4), compressed = le(bytes, at + 20, 4), size = le(bytes, at + 24, 4);
    const auto name_len = le(bytes, at + 28, 2), local = le(bytes, at + 42, 4);
    const auto name = bytes.substr(at + 46, name_len);
    EXPECT_EQ(le(bytes, local, 4), 0x04034b50u);
    // The local header has 30 fixed bytes, then its own name and extra field. Their lengths are
    // read from the local header, not the central one, because the two extra fields may differ in
    // length.
    const auto data_at = local + 30 + le(bytes, local + 26, 2) + le(bytes, local + 28, 2);
    // Each entry is taken to be deflated; the compression method is not looked at, so an entry
    // stored as it is would fail in inflate_raw.
    auto data = inflate_raw(bytes.substr(data_at, compressed), size);
    EXPECT_EQ(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), crc) << name;
    out.emplace_back(name, std::move(data));
    // A central record is 46 fixed bytes plus name, extra field (length at 30) and comment (length
    // at 32). Leaving one out would land the next round off its signature, which the check at the
    // top of the loop reports.
    at += 46 + name_len + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
  }
  return out;
}

std::vector<std::string> names_of(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& [name, data] : entries) out.push_back(name);
  return out;
}

// XDG_STATE_HOME must be set before the call: getenv returns null otherwise, and a path cannot be
// built from null.
fs::path log_folder() { return fs::path(std::getenv("XDG_STATE_HOME")) / std::string(vb::brand::get().data_dir_name); }

TEST(GuiJobsConfigRepair, AlwaysUnsupportedHere) {
  const auto repaired = diag::repair_config_dir();
  ASSERT_FALSE(repaired.has_value());
  EXPECT_TRUE(repaired.error().is(std::errc::not_supported));
  EXPECT_EQ(repaired.error().message(), "the configuration directory carries no Windows access control list to repair");

  AppFixture f;
  // The handler does not answer the page itself. The result comes back as a
  // ConfigDirRepairFinished event, which is why the test waits for one and reads the error from
  // it.
  diag::on_config_dir_repair_requested(*f.app, UiEvent::ConfigDirRepairRequested{vb::wire::ipc::ReplyTarget{1, 1}});
  auto finished = vb::gui_test::wait_for_event(f, "ConfigDirRepairFinished");
  ASSERT_TRUE(finished);
  const auto& result = finished->as<UiEvent::ConfigDirRepairFinished>()->result;
  ASSERT_FALSE(result.has_value());
  // The same text as from the direct call, now with the "io: " that GuiError::Io puts in front.
  EXPECT_EQ(result.error()->message(),
            "io: the configuration directory carries no Windows access control list to repair");
}

TEST(GuiJobsConfigRepair, ResultMapping) {
  struct Case {
    const char* name;
    vb::gui::events::JobResult<std::string> result;
    bool ok;
    const char* scope;
    const char* code;
  };
  // Builds the failure in the shared form the event carries. The text stays "nope" for both kinds,
  // so a difference in the answer can only come from the error code.
  const auto io = [](std::errc kind) {
    return std::unexpected(
        vb::gui::error::share(vb::gui::GuiError::Io{vb::fsutil::IoError(std::make_error_code(kind), "nope")}));
  };
  // Permission denied has a code of its own, "unauthorized"; not_supported falls to "internal".
  // Both keep the scope "identity".
  const Case cases[] = {
      {"repaired", std::string("/home/u/.config/x"), true, "", ""},
      {"permission denied", io(std::errc::permission_denied), false, "identity", "unauthorized"},
      {"unsupported", io(std::errc::not_supported), false, "identity", "internal"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    // A new fixture for each case keeps the activity lines and the single error push below from
    // being counted across cases.
    AppFixture f;
    f.open_window();
    diag::on_config_dir_repair_finished(
        *f.app, UiEvent::ConfigDirRepairFinished{c.result, vb::wire::ipc::ReplyTarget{1, ++id}});
    const auto answer = replies_to(f.scripts(), id);
    ASSERT_EQ(answer.size(), 1u) << c.name;
    if (c.ok) {
      EXPECT_EQ(answer[0].at("value"), json::parse(R"({"path":"/home/u/.config/x"})")) << c.name;
      EXPECT_THAT(f.activity_lines(),
                  Contains(vb::i18n::t_args("config-dir-repaired", {{"path", "/home/u/.config/x"}})));
    } else {
      EXPECT_EQ(answer[0].at("error").at("scope"), c.scope) << c.name;
      EXPECT_EQ(answer[0].at("error").at("code"), c.code) << c.name;
      // The message is built in layers: "nope" becomes "io: nope" through GuiError::Io, and that
      // fills the error argument of the translated sentence. The answer and the activity line must
      // carry the same text.
      const auto text = vb::i18n::t_args("config-dir-repair-failed", {{"error", "io: nope"}});
      EXPECT_EQ(answer[0].at("error").at("message"), text.c_str()) << c.name;
      EXPECT_THAT(f.activity_lines(), Contains(text));
      EXPECT_EQ(pushes(f.scripts(), "error").size(), 1u);
    }
  }
}

TEST(GuiJobsProxySecret, AResetIsAnsweredWithItsPathAndRestartsTheBridge) {
  AppFixture f;
  f.open_window();
  f.posted();
  diag::on_reset_proxy_secret(*f.app, UiEvent::ProxySecretResetRequested{vb::wire::ipc::ReplyTarget{1, 9}});
  const auto answer = replies_to(f.scripts(), 9);
  ASSERT_EQ(answer.size(), 1u);
  // The answered path has to name a file that is really on disk, not just the place where one
  // would go.
  EXPECT_TRUE(fs::exists(std::string(answer[0].at("value").at("path").as_string())));
  // The proxy serves the new secret only once the bridge has restarted.
  EXPECT_EQ(f.posted_kinds(), std::vector<std::string>{"UpdateRestartRequested"});
}

TEST(GuiJobsDiagnosticsBundle, FeedbackOutboxesAreLowerCaseJsonButTheDeviceRecord) {
  AppFixture f;
  const auto dir = f.home.dir.path() / "fb";
  // A directory with a matching name: the .json ending alone must not be enough to be listed.
  fs::create_directories(dir / "sub.json");
  for (const auto* name : {"device.json", "b.json", "a.json", "c.JSON", "notes.txt"})
    vb::fsutil_test::spit(dir / name, name);
  // ElementsAre checks the order too. b.json was written before a.json, yet a.json comes first, so
  // the list is sorted. device.json is left out by name, c.JSON by its upper-case ending.
  EXPECT_THAT(bundle::feedback_outboxes(dir), ElementsAre(dir / "a.json", dir / "b.json"));
  // A folder that does not exist gives an empty list, not an exception, so an export works before
  // any feedback was stored.
  EXPECT_TRUE(bundle::feedback_outboxes(dir / "missing").empty());
}

TEST(GuiJobsDiagnosticsBundle, WrittenToTheDesktopWithWhatSupportNeeds) {
  AppFixture f;
  f.open_window();
  // This folder must exist before the export: without it the bundle goes to the home folder, as
  // the next test shows.
  fs::create_directories(f.home.dir.path() / "Desktop");
  const auto logs = log_folder();
  fs::create_directories(logs);
  vb::fsutil_test::spit(logs / "bridge.2026-12-17.log", "daily");
  vb::fsutil_test::spit(logs / "bridge-crash-1.txt", "crash");
  vb::fsutil_test::spit(logs / "other.log", "unrelated");
  vb::fsutil_test::spit(logs / "activity.jsonl.2", "old activity");
  const auto feedback = vb::feedback::credentials::metadata_root().value();
  fs::create_directories(feedback);
  vb::fsutil_test::spit(feedback / "device.json", "device");
  vb::fsutil_test::spit(feedback / "outbox-a.json", "outbox a");
  vb::fsutil_test::spit(feedback / "outbox-b.JSON", "outbox b");
  f.home.write_config("gateway_url = \"https://gw.example\"\n");

  diag::on_export_diagnostic_bundle(*f.app, UiEvent::ExportDiagnosticBundle{vb::wire::ipc::ReplyTarget{1, 9}});
  const auto answer = replies_to(f.scripts(), 9);
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(answer[0].at("ok"), true) << json::serialize(answer[0]);
  const fs::path path(std::string(answer[0].at("value").at("path").as_string()));
  EXPECT_EQ(path.parent_path(), f.home.dir.path() / "Desktop");
  // A constant stamp can match only if the export takes its time from a fixed clock. The form is
  // compact UTC: 2027-01-15 08:00:00 becomes 20270115T080000Z.
  EXPECT_EQ(path.filename().string(), std::string(vb::brand::get().slug) + "-diagnostics-20270115T080000Z.zip");

  const auto entries = read_zip(path);
  const auto names = names_of(entries);
  EXPECT_THAT(names, Contains("bridge.2026-12-17.log"));
  EXPECT_THAT(names, Contains("bridge-crash-1.txt"));
  EXPECT_THAT(names, Not(Contains("other.log")));
  EXPECT_THAT(names, Not(Contains("activity.jsonl.2")));
  for (const auto* always : {"diagnostics.txt", "state.txt", "registry.txt", "config.redacted.toml"})
    EXPECT_THAT(names, Contains(always));
  // Nothing in this test recorded a sync, so the entry is left out altogether rather than written
  // empty.
  EXPECT_THAT(names, Not(Contains("last-sync.json")));
  // Outboxes are renamed by their position, counted from 0, so outbox-a.json becomes
  // feedback-outbox-0.json. device.json and outbox-b.JSON are filtered out beforehand and use up
  // no number, hence no entry 1.
  EXPECT_THAT(names, Contains("feedback-outbox-0.json"));
  EXPECT_THAT(names, Not(Contains("feedback-outbox-1.json")));
  for (const auto& [name, data] : entries) {
    if (name == "feedback-outbox-0.json") {
      EXPECT_EQ(data, "outbox a");
    } else if (name == "bridge.2026-12-17.log") {
      EXPECT_EQ(data, "daily");
    }
  }
  // The fixed entries follow the logs in this order.
  const auto at = [&](const char* n) { return std::ranges::find(names, n) - names.begin(); };
  EXPECT_LT(at("bridge.2026-12-17.log"), at("diagnostics.txt"));
  EXPECT_LT(at("diagnostics.txt"), at("state.txt"));
  EXPECT_LT(at("registry.txt"), at("feedback-outbox-0.json"));
  EXPECT_LT(at("feedback-outbox-0.json"), at("config.redacted.toml"));

  EXPECT_THAT(f.activity_lines(), Contains("diagnostic bundle written to " + path.string()));
  EXPECT_THAT(f.desktop->calls(),
              Contains(vb::gui::platform::testing::FakeDesktop::Call{"reveal_path", path.string(), ""}));
}

TEST(GuiJobsDiagnosticsBundle, AFailedRevealStillAnswersWithThePathAndAFailedExportIsAnError) {
  AppFixture f;
  f.open_window();
  // Makes the fake desktop refuse to show the file. The bundle is already written by then, so the
  // answer stays ok and the refusal appears just in the activity line.
  f.desktop->failures["reveal_path"] = "no file manager";
  diag::on_export_diagnostic_bundle(*f.app, UiEvent::ExportDiagnosticBundle{vb::wire::ipc::ReplyTarget{1, 2}});
  const auto answer = replies_to(f.scripts(), 2).at(0);
  ASSERT_EQ(answer.at("ok"), true);
  const std::string path(answer.at("value").at("path").as_string());
  EXPECT_EQ(fs::path(path).parent_path(), f.home.dir.path());  // no Desktop folder: the home folder
  EXPECT_THAT(f.activity_lines(), Contains("bundle saved at " + path + ", but reveal failed: no file manager"));

  // A bundle file that cannot be created stops the export.
  fs::remove(path);
  // A directory now stands where the bundle file should go. This relies on the second export
  // choosing the same name as the first, which it does as long as the fixture's clock has not
  // moved.
  fs::create_directories(path);
  diag::on_export_diagnostic_bundle(*f.app, UiEvent::ExportDiagnosticBundle{vb::wire::ipc::ReplyTarget{1, 3}});
  const auto failed = replies_to(f.scripts(), 3).at(0);
  EXPECT_EQ(failed.at("ok"), false);
  EXPECT_EQ(failed.at("error").at("message"), "export diagnostic bundle failed");
  // The message is a fixed sentence; the path that could not be written travels in the separate
  // detail field.
  EXPECT_THAT(std::string(failed.at("error").at("detail").as_string()), HasSubstr(path));
  EXPECT_EQ(f.activity().back().level, vb::activity::LogLevel::Error);
}

}  // namespace
