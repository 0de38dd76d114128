// Claude Desktop as a host application: its configuration profile, its
// processes, and the policy read back from the managed preferences through the
// property-list converter.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/config/store/plutil.hpp>
#include <veltranquist_bridge/integration/claude_desktop/host.hpp>
#include <veltranquist_bridge/integration/claude_desktop/readout.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_bridge_testing/config/store/fake.hpp>
#include <veltranquist_bridge_testing/config/store/fake_tools.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

#include "home_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace cd = vb::integration::claude_desktop;
namespace tl = vb::config::store::tools;
namespace fs = std::filesystem;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::integration::host_app::HostAppError;
using vb::integration::host_app::ProfileRemoval;
using vb::testing::HoldsError;
using vb::testing::IsOk;

namespace {

// The body must already be plist XML, with its own indentation and a newline at the end, because
// it goes into the dictionary verbatim and nothing is escaped. A value holding & or < would
// therefore have to be written as an entity by the caller.
std::string plist_of(const std::string& body) {
  return std::string(vb::config::store::plist::kDocumentHeader) + "<dict>\n" + body + "</dict>\n</plist>\n";
}

// Gathers the inputs of managed_policy_readout, with a temporary directory standing in for the
// system root. The order of the members matters: sources is initialised from dir and store, so
// both must be declared before it. The store is shared with sources, which is why a test can set
// values or arm failures through it after the fixture is built.
struct Readout {
  vb::fsutil_test::TempDir dir;
  std::shared_ptr<vb::config::store::fake::FakeConfigStore> store =
      std::make_shared<vb::config::store::fake::FakeConfigStore>();
  // The user name comes from a callback that answers with a fixed name, so the per-user file is
  // looked for under prefs()/alice whatever account runs the tests.
  cd::ReadoutSources sources{vb::SystemRoot{dir.path()}, [] { return std::optional<std::string>("alice"); },
                             std::make_shared<tl::PlutilStandIn>(), store};
  fs::path prefs() const { return dir.path() / "Library/Managed Preferences"; }
};

// A process table with fixed content, so matching can be tested without looking at what runs on
// the machine. list() hands out a copy and never takes the error branch of its return type.
class ListedProcesses final : public vb::sysproc::ProcessTable {
 public:
  explicit ListedProcesses(std::vector<vb::sysproc::ProcInfo> list) : list_(std::move(list)) {}
  std::expected<std::vector<vb::sysproc::ProcInfo>, vb::sysproc::SysprocError> list() const override { return list_; }

 private:
  std::vector<vb::sysproc::ProcInfo> list_;
};

TEST(ClaudeDesktopHost, TheProfileIsGeneratedAndOffered) {
  vb::home_test::TempHome home(false);
  // The variable is overridden with no value for the length of the test, so a list of hosts set in
  // the caller's shell cannot change the profile that is generated.
  ScopedEnv egress(vb::brand::get().env("EGRESS_ALLOWED_HOSTS"), std::nullopt);
  const auto& host = cd::ClaudeDesktopHost::instance();
  vb::install::profile_inputs::HostProfileInputs inputs;
  inputs.base_url = "http://127.0.0.1:48217";
  inputs.api_key = "tok";
  auto generated = host.generate_profile(inputs);
  ASSERT_THAT(generated, IsOk());
  const std::string doc = slurp(generated->path);
  EXPECT_EQ(fs::path(generated->path).filename(), "claude-desktop.mobileconfig");
  // The reported size has to be that of the file on disk after substitution, not that of the
  // template, so it is compared with the text read back.
  EXPECT_EQ(generated->bytes, doc.size());
  // A placeholder still present means that one of the template's substitutions was missed. The
  // resulting file could still be well-formed XML, so parsing it further down would not reveal
  // this.
  for (const char* placeholder : {"{profile_uuid}", "{payload_uuid}", "{policy_body}"})
    EXPECT_EQ(doc.find(placeholder), std::string::npos) << placeholder;
  EXPECT_NE(generated->payload_uuid, generated->profile_uuid);
  // A UUID in text form has 32 hex digits and four hyphens, hence 36 characters. The digits must
  // be upper case, which is checked by finding none of the lower-case letters a to f, and both
  // identifiers must be the ones actually written into the document.
  for (const auto& uuid : {generated->payload_uuid, generated->profile_uuid}) {
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << uuid;
    EXPECT_NE(doc.find("<string>" + uuid + "</string>"), std::string::npos);
  }
  auto parsed = vb::config::store::plist::parse(doc);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The application's settings sit in the first element of the PayloadContent array, not in the
  // outer dictionary. The get calls return pointers that are dereferenced unchecked here, so a
  // document of another shape would crash the test instead of failing an expectation.
  const auto& payload =
      *(*parsed->get<vb::config::store::plist::Dict>()->at("PayloadContent").get<vb::config::store::plist::Array>())[0]
           .get<vb::config::store::plist::Dict>();
  EXPECT_EQ(*payload.at("PayloadType").get<std::string>(), "com.anthropic.claudefordesktop");
  EXPECT_EQ(*payload.at("inferenceGatewayApiKey").get<std::string>(), "tok");
  // This looks at the raw text because the parsed tree no longer shows layout: the policy body
  // must be indented by eight spaces, with the value on the line after its key.
  EXPECT_NE(doc.find("        <key>inferenceProvider</key>\n        <string>gateway</string>\n"), std::string::npos);

  // The profile is valid at this point, so the refusal is about consent alone. NeedsPrompt is a
  // separate error kind, which lets a caller tell "ask the user" from a real failure.
  auto unattended = host.install_profile_unattended(generated->path);
  ASSERT_THAT(unattended, HoldsError<HostAppError::NeedsPrompt>());
  EXPECT_EQ(unattended.error().message(),
            "a configuration profile is approved by the user in System Settings; use Repair");
  auto removal = host.remove_profile();
  ASSERT_THAT(removal, IsOk());
  // No configuration profile is ever handed over on Linux, where Claude Desktop has no release.
  EXPECT_EQ(*removal, ProfileRemoval(ProfileRemoval::NothingToRemove{}));
}

// hand_to_system receives the system root, the command runner and the platform as arguments, so
// the macOS steps can be followed on any machine without opening anything.
TEST(ClaudeDesktopHost, HandingTheProfileToTheSystem) {
  // Records the commands and answers them with prepared exit codes in order. A command beyond the
  // prepared codes makes at() throw, so an unexpected extra step fails the test by itself.
  struct Runner final : vb::user_alert::CommandRunner {
    std::vector<vb::user_alert::Command> ran;
    std::vector<int> codes;
    std::expected<vb::user_alert::ExitStatus, std::error_code> run(const vb::user_alert::Command& c) override {
      ran.push_back(c);
      // The command was pushed just before, so size() - 1 is its own index: the first run reads
      // codes[0], the second codes[1].
      return vb::user_alert::ExitStatus{codes.at(ran.size() - 1)};
    }
  };
  const vb::SystemRoot root{"/r"};
  constexpr auto kMac = vb::install::schedule::Os::MacOs;
  Runner pane_fails;
  // Opening the profile succeeds and opening the settings pane exits with 1. The profile has
  // reached the system by then, so the outcome is still a success and the failed second step shows
  // up as one warning that tells the user where to go.
  pane_fails.codes = {0, 1};
  auto offered = cd::hand_to_system("/p.mobileconfig", root, pane_fails, kMac);
  ASSERT_THAT(offered, IsOk());
  ASSERT_EQ(pane_fails.ran.size(), 2u);
  // The program is resolved below the system root, so "/r" gives "/r/usr/bin/open", while the
  // profile path is passed on as it was given.
  EXPECT_EQ(pane_fails.ran[0].program, "/r/usr/bin/open");
  EXPECT_EQ(pane_fails.ran[0].args, std::vector<std::string>{"/p.mobileconfig"});
  EXPECT_EQ(pane_fails.ran[1].args,
            std::vector<std::string>{"x-apple.systempreferences:com.apple.Profiles-Settings.extension"});
  ASSERT_EQ(offered->warnings.size(), 1u);
  EXPECT_TRUE(offered->warnings[0].starts_with("Approve within 8 minutes in System Settings"));
  Runner open_fails;
  // With a single code, a second command would throw. The case therefore also shows that the
  // settings pane is not opened once handing over the profile has failed.
  open_fails.codes = {1};
  auto refused = cd::hand_to_system("/p.mobileconfig", root, open_fails, kMac);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not open the configuration profile");

  // Elsewhere there is no profile to hand over, and "open" would be xdg-open.
  Runner not_run;
  auto elsewhere = cd::hand_to_system("/p.mobileconfig", root, not_run, vb::install::schedule::Os::Linux);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(),
            "the configuration profile: not applicable on this platform (Claude Desktop has no Linux release)");
  EXPECT_TRUE(not_run.ran.empty());
}

// A process with a known path is reported by that path and one without by its name, both in lower
// case. The two helpers without a path collapse into one entry. The claude binary under
// Contents/Resources/Claude Code lies inside the same application bundle but is left out, so
// matching on the bundle folder alone would be too broad.
TEST(ClaudeDesktopHost, ItsProcessesByPathOrName) {
  const ListedProcesses table({
      {"Claude", "/Applications/Claude.app/Contents/MacOS/Claude"},
      {"Claude Helper (Renderer)", std::nullopt},
      {"Claude Helper (Renderer)", std::nullopt},
      {"claude", "/Applications/Claude.app/Contents/Resources/Claude Code/claude"},
      {"node", "/usr/bin/node"},
  });
  const auto found = cd::desktop_processes(table);
  EXPECT_EQ(found.paths,
            (std::vector<std::string>{"/applications/claude.app/contents/macos/claude", "claude helper (renderer)"}));
  EXPECT_EQ(found.running, true);
}

// A value has one text for people and one for comparison. A list made up of strings is joined with
// ", " for display but stays JSON for comparison, so a comma inside an item cannot make two
// different lists look equal. A list with a number in it, such as [1,"a"], is JSON in both.
TEST(ClaudeDesktopReadout, ValueTextsAndKeys) {
  const struct {
    const char* json;
    std::string shown;
    std::string compared;
  } cases[] = {
      {R"("gateway")", "gateway", "gateway"},     {R"(["~","/tmp"])", "~, /tmp", R"(["~","/tmp"])"},
      {R"([1,"a"])", R"([1,"a"])", R"([1,"a"])"}, {"true", "true", "true"},
      {R"({"a":1})", R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cd::plist_value_texts(boost::json::parse(c.json)), (cd::PlistValueTexts{c.shown, c.compared})) << c.json;
  }
  const auto builtin = cd::policy_keys(nullptr);
  // Passing null gives the built-in keys. A desired profile adds the keys that are not among them
  // yet: inferenceModels is already counted and banner is new, so 35 becomes 36.
  EXPECT_EQ(builtin.size(), 35u);
  EXPECT_TRUE(std::is_sorted(builtin.begin(), builtin.end()));
  vb::drift::DesiredProfile desired;
  desired.push("inferenceModels", "[]");
  desired.push("banner", "x");
  EXPECT_EQ(cd::policy_keys(&desired).size(), 36u);
}

// The user's file supplies the first two keys, and inferenceProvider, which it lacks, comes from
// the managed store. The machine-wide file says "machine" for that key and its value must not
// appear, because the two files are not merged once the user's one is found.
TEST(ClaudeDesktopReadout, ThePerUserFileFirstThenTheDomain) {
  Readout r;
  fs::create_directories(r.prefs() / "alice");
  spit(r.prefs() / "alice/com.anthropic.claudefordesktop.plist",
       plist_of("  <key>inferenceGatewayApiKey</key>\n  <string> ab cd </string>\n"
                "  <key>allowedWorkspaceFolders</key>\n  <array><string>~</string><string>/tmp</string></array>\n"));
  spit(r.prefs() / "com.anthropic.claudefordesktop.plist",
       plist_of("  <key>inferenceProvider</key>\n  <string>machine</string>\n"));
  // Values from the store are trimmed, so "  gateway " becomes "gateway". One that is blank after
  // trimming counts as not set, which is why banner is missing from both maps below.
  r.store->set_managed_value("inferenceProvider", "  gateway ");
  r.store->set_managed_value("banner", "   ");
  const auto out = cd::managed_policy_readout(
      {"inferenceGatewayApiKey", "allowedWorkspaceFolders", "inferenceProvider", "banner"}, r.sources);
  EXPECT_EQ(out.read_error, std::nullopt);
  EXPECT_EQ(out.source, r.prefs() / "alice/com.anthropic.claudefordesktop.plist");
  // The plist holds the key with a space on either side, and its fingerprint must equal that of
  // the trimmed text. Otherwise stray spaces in a policy would look like a different credential.
  const std::string fingerprint = vb::proxy::secret::fingerprint("ab cd");
  EXPECT_EQ(out.api_key_fingerprint, fingerprint);
  // The display map must not carry the key itself, just a note that it is present. The count of 4
  // equals the letters of the key without its three spaces. The comparison map holds the
  // fingerprint instead.
  EXPECT_EQ(out.shown, (std::map<std::string, std::string>{{"allowedWorkspaceFolders", "~, /tmp"},
                                                           {"inferenceGatewayApiKey", "<present, 4 chars>"},
                                                           {"inferenceProvider", "gateway"}}));
  EXPECT_EQ(out.compared, (std::map<std::string, std::string>{{"allowedWorkspaceFolders", R"(["~","/tmp"])"},
                                                              {"inferenceGatewayApiKey", fingerprint},
                                                              {"inferenceProvider", "gateway"}}));
}

TEST(ClaudeDesktopReadout, AnyFailureEmptiesTheReadout) {
  Readout r;
  const fs::path machine = r.prefs() / "com.anthropic.claudefordesktop.plist";
  fs::create_directories(r.prefs());
  spit(machine, plist_of("  <key>inferenceProvider</key>\n  <string>gateway</string>\n"));
  // The failure is armed for a managed read. The file already answers inferenceProvider, so banner
  // is the key that reaches the store and the one named in the error. The value read before it is
  // dropped too, so that a partial policy is not mistaken for a complete one.
  r.store->fail_next(vb::config::store::fake::FakeConfigStore::Op::ReadManaged,
                     vb::config::store::ConfigStoreError::Unsupported{"no domain"});
  auto store_failed = cd::managed_policy_readout({"inferenceProvider", "banner"}, r.sources);
  ASSERT_TRUE(store_failed.read_error);
  EXPECT_TRUE(store_failed.read_error->starts_with("read managed policy key banner: ")) << *store_failed.read_error;
  EXPECT_TRUE(store_failed.shown.empty());
  EXPECT_EQ(store_failed.source, std::nullopt);

  spit(machine, "not a plist");
  auto bad = cd::managed_policy_readout({"inferenceProvider"}, r.sources);
  ASSERT_TRUE(bad.read_error);
  EXPECT_TRUE(bad.read_error->starts_with(machine.string() + ": plutil exited 1: ")) << *bad.read_error;

  // Swapping the runner on the existing sources is enough because each readout receives them anew.
  // A tool that cannot be started is worded differently from one that ran and exited with an
  // error.
  r.sources.tools = std::make_shared<tl::UnavailableToolRunner>();
  auto missing = cd::managed_policy_readout({"inferenceProvider"}, r.sources);
  EXPECT_EQ(missing.read_error, machine.string() + ": run plutil: /usr/bin/plutil is not available on this system");

  // Exit status 0 is not taken as proof of a usable answer: the output is still parsed, and text
  // that is not JSON becomes a read error carrying the file's path.
  r.sources.tools = std::make_shared<tl::FakeToolRunner>([](const auto&) {
    return tl::ToolResult(tl::ToolOutput{0, "{oops", ""});
  });
  auto not_json = cd::managed_policy_readout({"inferenceProvider"}, r.sources);
  ASSERT_TRUE(not_json.read_error);
  EXPECT_TRUE(not_json.read_error->starts_with(machine.string() + ": ")) << *not_json.read_error;
}

// The desired side trims and fingerprints the key just as the readout does. The padded key here
// and the padded one in the per-user plist test both end as fingerprint("ab cd"), so drift can be
// found without comparing or storing the secret.
TEST(ClaudeDesktopReadout, TheDesiredProfileComparesTheSecretByFingerprint) {
  ScopedEnv egress(vb::brand::get().env("EGRESS_ALLOWED_HOSTS"), std::nullopt);
  vb::home_test::TempHome home(false);
  vb::install::profile_inputs::HostProfileInputs inputs;
  inputs.base_url = "http://127.0.0.1:48217";
  inputs.api_key = " ab cd ";
  auto desired = cd::reg_profile::desired(inputs);
  ASSERT_THAT(desired, IsOk());
  // The index pins the order of the entries as well as their content, so adding an entry ahead of
  // this one means changing the test.
  EXPECT_EQ(desired->entries()[2].key, "inferenceGatewayApiKey");
  EXPECT_EQ(desired->entries()[2].value, vb::proxy::secret::fingerprint("ab cd"));
  EXPECT_EQ(desired->role_of("inferenceGatewayApiKey"), vb::drift::EntryRole::Credential);
  EXPECT_EQ(desired->role_of("inferenceGatewayBaseUrl"), vb::drift::EntryRole::GatewayUrl);
  EXPECT_EQ(desired->role_of("inferenceModels"), vb::drift::EntryRole::Models);
  // A key that is not part of the profile has no role, which is different from having a default
  // one.
  EXPECT_EQ(desired->role_of("banner"), std::nullopt);
}

TEST(PlutilStandIn, ConvertsWhatJsonCanHold) {
  vb::fsutil_test::TempDir dir;
  const fs::path file = dir.path() / "p.plist";
  spit(file,
       plist_of("  <key>a</key>\n  <integer>3</integer>\n  <key>b</key>\n  <array><true/><real>1.5</real></array>\n"));
  tl::PlutilStandIn plutil;
  auto ok = plutil.run("/usr/bin/plutil", {"-convert", "json", "-o", "-", file.string()});
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->status, 0);
  EXPECT_EQ(ok->out, R"({"a":3,"b":[true,1.5]})");
  // JSON has no date type, so the conversion fails. The tool did run, however, so the result is a
  // value with status 1, while asking for a different program below gives an error and no result.
  spit(file, plist_of("  <key>d</key>\n  <date>2026-01-01T00:00:00Z</date>\n"));
  EXPECT_EQ(plutil.run("/usr/bin/plutil", {"-convert", "json", "-o", "-", file.string()})->status, 1);
  EXPECT_FALSE(plutil.run("/usr/bin/defaults", {}));
}

}  // namespace
