/*
 * Checks the message catalogue in three layers: parsing catalogue text and filling placeholders,
 * laying a user's locale file over a base text, and the process-wide lookups on the catalogue
 * embedded in the program. The first two layers use their own short texts and a temporary folder,
 * so the shipped wording can change without touching them. The embedded catalogue is then compared
 * with a key list from the test data, with the codes of the verdict types and with the literal
 * keys found in the program's sources. The global lookups share one brand source and one catalogue
 * per process, so the test that installs a fake brand takes it out again before it ends.
 */
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_bridge/web_assets.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace i18n = veltranquist_bridge::i18n;
namespace verdict = veltranquist_bridge::verdict;
namespace fs = std::filesystem;

namespace {

// These names differ from the built-in brand, so a filled text that says Quenvar proves that the
// names passed in were used.
const i18n::BrandNames kBrand{"Quenvar Bridge", "Quenvar Digital", "quenvar"};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The override files lie several folders deep, and an output stream does not create folders, so
// the parents come first. Binary mode matters for the invalid bytes one test writes.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A folder of its own for the running test. It has to be created inside a test body, because
// GoogleTest has no current test info outside one.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps test processes that run side by side apart, and the suite and test
    // names keep the tests of one process apart.
    path_ = fs::temp_directory_path() /
            ("i18n_test_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    // A run that was killed may have left a folder of the same name; its old override files would
    // be read as this test's.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One key per line, blank lines skipped. A list that cannot be opened comes back empty, which the
// size assertion of its one caller reports before anything is compared.
std::vector<std::string> fixed_keys() {
  std::ifstream in(fs::path(VQ_TEST_DATA_DIR) / "i18n" / "keys.txt");
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) keys.push_back(line);
  }
  return keys;
}

// An asset that is not there reads as an empty text, so the tests fail on their own expectations
// instead of on an empty optional.
std::string_view embedded_text() {
  return veltranquist_bridge::web_assets::find(i18n::kCatalogAsset).value_or(std::string_view{});
}

}  // namespace

// --- Parsing -----------------------------------------------------------------

TEST(CatalogParse, LineRules) {
  const auto c = i18n::Catalog::parse(
      "# comment = not a message\n"
      "  plain = Hello  \n"
      "\n"
      "no equals sign here\n"
      "= starts with equals\n"
      "   = blank key\n"
      "empty =\n"
      "split = a = b\n"
      "crlf = Windows line\r\n"
      "  # indented comment = skipped\n"
      "spaced key  =   text with  inner  spaces \t\n"
      "last = no newline at end");
  // Twelve lines give six messages: plain, empty, split, crlf, spaced key and last. The two
  // comments, the blank line, the line without an equals sign and the two with a blank key give
  // none.
  EXPECT_EQ(c.size(), 6u);
  EXPECT_EQ(*c.find("plain"), "Hello");
  EXPECT_EQ(*c.find("empty"), "");
  // The first equals sign ends the key; a later one belongs to the text.
  EXPECT_EQ(*c.find("split"), "a = b");
  // The carriage return goes with the blanks at the end of the line, so a file saved on Windows
  // reads the same.
  EXPECT_EQ(*c.find("crlf"), "Windows line");
  // Blanks are trimmed at the ends of key and text, while runs of blanks inside the text stay.
  EXPECT_EQ(*c.find("spaced key"), "text with  inner  spaces");
  EXPECT_EQ(*c.find("last"), "no newline at end");
  EXPECT_FALSE(c.contains(""));
  EXPECT_FALSE(c.contains("# comment"));
}

TEST(CatalogParse, LaterDuplicateReplacesEarlier) {
  const auto c = i18n::Catalog::parse("k = first\nk = second\n");
  // An override file relies on the same rule when it defines a key twice, as the locale test below
  // does.
  EXPECT_EQ(*c.find("k"), "second");
}

TEST(CatalogParse, TrimsUnicodeWhiteSpace) {
  // U+00A0 and U+3000 around the text count as blank, as in the other readers of the file.
  const auto c = i18n::Catalog::parse("k =\xC2\xA0 text \xE3\x80\x80\n");
  // In UTF-8 these two blanks take two and three bytes, so a trim that looks at single ASCII
  // characters would leave them in the text.
  EXPECT_EQ(*c.find("k"), "text");
}

TEST(CatalogParse, SelectionKeepsOnlyFirstLine) {
  // The parser works line by line. The variant lines and the closing brace hold no equals sign and
  // are dropped, and the next message is read normally.
  const auto c = i18n::Catalog::parse(
      "mcp-tools = { $count ->\n"
      "    [one] { $count } tool\n"
      "   *[other] { $count } tools\n"
      "    }\n"
      "after = next\n");
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(*c.find("mcp-tools"), "{ $count ->");
  // The stored line opens a placeholder and has no closing brace, so it comes back unchanged
  // although a count is given.
  EXPECT_EQ(c.lookup_args("mcp-tools", std::vector<i18n::Arg>{{"count", 3}}, kBrand), "{ $count ->");
}

// --- Lookups -------------------------------------------------------------------

TEST(CatalogLookup, MissingKeyGivesKey) {
  const auto c = i18n::Catalog::parse("a = b\n");
  // A missing message shows its key, with or without arguments, so the gap is visible on screen
  // and no caller has to handle an absent text.
  EXPECT_EQ(c.lookup("no-such-key", kBrand), "no-such-key");
  EXPECT_EQ(c.lookup_args("no-such-key", std::vector<i18n::Arg>{{"x", "y"}}, kBrand), "no-such-key");
}

TEST(CatalogLookup, BrandPlaceholders) {
  const auto c = i18n::Catalog::parse(
      "both = { $app } by { $vendor }, again { $app }\n"
      "tight = {$app} and { $app} and {  $app }\n");
  EXPECT_EQ(c.lookup("both", kBrand), "Quenvar Bridge by Quenvar Digital, again Quenvar Bridge");
  // Only the exact spelling is a brand placeholder for `t`.
  EXPECT_EQ(c.lookup("tight", kBrand), "{$app} and { $app} and {  $app }");
  // `t_args` treats the other spellings as named placeholders: filled only from a given pair.
  EXPECT_EQ(c.lookup_args("tight", {}, kBrand), " and  and ");
  // None of the three spellings is the exact brand one, so the pair named app fills them all and
  // the brand name does not appear.
  EXPECT_EQ(c.lookup_args("tight", std::vector<i18n::Arg>{{"app", "X"}}, kBrand), "X and X and X");
}

TEST(CatalogLookup, BrandFilledWithoutArguments) {
  const auto c = i18n::Catalog::parse("m = { $app } found { $count } for { $vendor }\n");
  // The brand placeholders need no pair of their own, and the number 2 is turned into text.
  EXPECT_EQ(c.lookup_args("m", std::vector<i18n::Arg>{{"count", 2}}, kBrand),
            "Quenvar Bridge found 2 for Quenvar Digital");
}

TEST(FillArgs, Table) {
  struct Case {
    const char* text;
    std::vector<i18n::Arg> args;
    const char* want;
  };
  // The name runs from the dollar sign to the closing brace with blanks trimmed at its end only:
  // in "{ $ spaced }" it is " spaced", which finds "yes". A name without a pair becomes nothing,
  // the first of two equal names wins, and braces without a dollar sign or without an end are
  // copied. Inserted values are not searched again, so a value "{ $b }" stays as it is even with a
  // pair named b.
  const std::vector<Case> cases = {
      {"{ $a } and { $b }", {{"a", "1"}, {"b", "2"}}, "1 and 2"},
      {"{ $a }{ $a }", {{"a", "x"}}, "xx"},
      {"missing { $gone } here", {{"a", "1"}}, "missing  here"},
      {"first wins { $a }", {{"a", "1"}, {"a", "2"}}, "first wins 1"},
      {"no close { $a", {{"a", "1"}}, "no close { $a"},
      {"not a placeholder { a } and {}", {{"a", "1"}}, "not a placeholder { a } and {}"},
      {"nested { { $a } }", {{"a", "1"}}, "nested { 1 }"},
      {"value is not rescanned { $a }", {{"a", "{ $b }"}, {"b", "no"}}, "value is not rescanned { $b }"},
      {"{$tight}", {{"tight", "ok"}}, "ok"},
      {"{ $ spaced }", {{"spaced", "no"}, {" spaced", "yes"}}, "yes"},
      {"unicode — { $x } …", {{"x", "é"}}, "unicode — é …"},
      {"percent { $p }%", {{"p", 42}}, "percent 42%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n::fill_args(c.text, c.args), c.want) << c.text;
  }
}

// --- Locale overrides --------------------------------------------------------

TEST(Locale, FromLang) {
  // Null is what getenv gives for an unset variable. Otherwise the encoding after the dot is cut
  // and the underscore becomes a hyphen: de_DE.UTF-8 gives de-DE.
  EXPECT_EQ(i18n::locale_from_lang(nullptr), std::nullopt);
  EXPECT_EQ(i18n::locale_from_lang("de_DE.UTF-8"), "de-DE");
  EXPECT_EQ(i18n::locale_from_lang("en_US.UTF-8"), "en-US");
  EXPECT_EQ(i18n::locale_from_lang("C"), "C");
  EXPECT_EQ(i18n::locale_from_lang("pt_BR"), "pt-BR");
  EXPECT_EQ(i18n::override_path("/cfg", "quenvar", "de-DE"), fs::path("/cfg/quenvar/i18n/de-DE/bridge.ftl"));
}

TEST(Locale, OverrideMergesOverEmbedded) {
  TempDir tmp;
  // The key is defined twice on purpose: the later text has to win inside the override before the
  // override wins over the base.
  write_file(i18n::override_path(tmp.path(), "quenvar", "de-DE"),
             "# Deutsch\ntray-quit = Beenden\ntray-quit = Beenden!\nextra = Nur hier\n");
  write_file(i18n::override_path(tmp.path(), "quenvar", "C"), "tray-quit = C quit\n");
  // The base text already is the en-US one, so this file must be passed over; its wording would
  // show up below if it were read.
  write_file(i18n::override_path(tmp.path(), "quenvar", "en-US"), "tray-quit = never read\n");
  const std::string_view base = "tray-quit = Quit\ntray-sync-now = Sync now\n";

  struct Case {
    const char* lang;
    const char* quit;
    bool has_extra;
  };
  const Case cases[] = {
      {nullptr, "Quit", false}, {"en_US.UTF-8", "Quit", false}, {"de_DE.UTF-8", "Beenden!", true},
      {"C", "C quit", false},   {"fr_FR.UTF-8", "Quit", false},
  };
  for (const auto& c : cases) {
    const auto cat = i18n::build_catalog(base, c.lang, tmp.path(), "quenvar");
    EXPECT_EQ(*cat.find("tray-quit"), c.quit) << (c.lang ? c.lang : "unset");
    // The override lacks this key, so the base text has to show through: files are merged key by
    // key and not swapped whole.
    EXPECT_EQ(*cat.find("tray-sync-now"), "Sync now");
    EXPECT_EQ(cat.contains("extra"), c.has_extra);
  }
}

TEST(Locale, UnreadableOverrideIgnored) {
  TempDir tmp;
  // The bytes FF and FE cannot occur in UTF-8. The file is dropped as a whole, and the message
  // keeps its base text.
  write_file(i18n::override_path(tmp.path(), "quenvar", "de-DE"), "tray-quit = \xFF\xFE bad\n");
  fs::create_directories(i18n::override_path(tmp.path(), "quenvar", "fr-FR"));  // a folder, not a file
  const std::string_view base = "tray-quit = Quit\n";
  for (const char* lang : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
    EXPECT_EQ(*i18n::build_catalog(base, lang, tmp.path(), "quenvar").find("tray-quit"), "Quit") << lang;
  }
  // Without a configuration folder there is no place to look for an override, so the base stands.
  EXPECT_EQ(*i18n::build_catalog(base, "de_DE.UTF-8", std::nullopt, "quenvar").find("tray-quit"), "Quit");
}

// --- The process-wide lookups ----------------------------------------------------

namespace {
i18n::BrandNames fake_brand() { return kBrand; }
}  // namespace

TEST(GlobalLookup, UsesBrandSourceAndEmbeddedCatalogue) {
  i18n::set_brand_source(&fake_brand);
  EXPECT_EQ(i18n::t("tray-quit"), "Quit");
  EXPECT_EQ(i18n::t("no-such-key-anywhere"), "no-such-key-anywhere");
  EXPECT_EQ(i18n::t_args("tray-update-downloading", {{"version", "0.75.0"}, {"percent", 42}}),
            "Downloading v0.75.0… 42%");
  // An argument can itself be a looked-up text, which is how longer tray lines are put together.
  EXPECT_EQ(i18n::t_args("tray-editing-count", {{"line", i18n::t("tray-drive-synced")}, {"count", 5}}),
            "Drive: synced · 5 editing");
  EXPECT_EQ(i18n::t("device-remove-quit"), "Quit Quenvar Bridge");
  EXPECT_EQ(i18n::t_args("setup-gateway-target-default", {{"host", "gw.example"}}),
            "Connecting to gw.example (the default gateway of Quenvar Digital)");
  // The brand source belongs to the process, so a fake left in place would reach later tests. Null
  // brings the built-in names back.
  i18n::set_brand_source(nullptr);
  // The catalogue was already in use under the fake brand, so this shows that names are filled in
  // at lookup and not stored with the messages.
  EXPECT_EQ(i18n::t("device-remove-quit"), "Quit Veltranquist Bridge");
}

TEST(GlobalLookup, ConcurrentFirstUseBuildsOneCatalogue) {
  // Run on its own (as ctest does), this is the first use of the catalogue.
  std::vector<std::thread> threads;
  // Both vectors get their full size before a thread starts, and each thread writes only its own
  // slot, so no lock is needed.
  std::vector<const i18n::Catalog*> seen(8);
  std::vector<std::string> texts(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the vectors are
    // captured by reference and outlive the threads.
    threads.emplace_back([&, i] {
      seen[i] = &i18n::catalog();
      texts[i] = i18n::t("tray-sync-now");
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Equal addresses mean that the threads racing for the first use all got the same catalogue
    // object.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(texts[i], "Sync now");
  }
}

// --- The embedded catalogue ------------------------------------------------------

TEST(EmbeddedCatalogue, HoldsExactlyTheFixedKeysOnceEach) {
  const auto keys = fixed_keys();
  ASSERT_EQ(keys.size(), 635u);
  const auto cat = i18n::Catalog::parse(embedded_text());
  // Equal sizes and the presence of each listed key together rule out an extra key, as long as the
  // list repeats none.
  EXPECT_EQ(cat.size(), keys.size());
  for (const auto& k : keys) {
    EXPECT_TRUE(cat.contains(k)) << k;
  }
  // A second definition would silently win natively; the file must not have one.
  std::set<std::string> seen;
  // Counts definitions in the raw text, because the parsed catalogue has already merged
  // duplicates. Comments and indented variant lines do not match.
  const std::regex message(R"(^([a-z0-9-]+) = )");
  std::istringstream in{std::string(embedded_text())};
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, message)) {
      EXPECT_TRUE(seen.insert(m[1]).second) << "defined twice: " << m[1];
    }
  }
  // A key spelled with other characters would escape the pattern and leave this count short.
  EXPECT_EQ(seen.size(), keys.size());
}

TEST(EmbeddedCatalogue, FixedTextsOfTheNativeSide) {
  const auto cat = i18n::Catalog::parse(embedded_text());
  // These are the stored texts, with their placeholders still unfilled, so a renamed placeholder
  // is caught here too.
  const std::pair<const char*, const char*> fixed[] = {
      {"sync-cancelled", "Sync cancelled."},
      {"config-dir-repair-started", "Repairing the configuration folder — approve the Windows prompt."},
      {"sync-no-credentials", "Sync failed: not signed in. Sign in to this gateway, then try again."},
      {"gateway-set-cancelled", "Gateway not saved — cancelled."},
      {"login-pull-manifest", "Signed in — fetching your plugins…"},
      {"purge-failure", "Remove everything failed: { $error }"},
      {"removal-incomplete", "Cleanup finished with items that could not be removed: { $error }"},
      {"drive-shared-body", "{ $from } shared { $document } with you ({ $level })."},
      {"tray-update-downloading", "Downloading v{ $version }… { $percent }%"},
      {"tray-purge", "Reset Bridge completely…"},
      {"session-rejected", "{ $gateway } rejected this bridge's credentials ({ $reason }). Sign in again to resume."},
      {"validate-result", "{ $checks } checks · { $failed } failed · { $warned } warnings"},
  };
  for (const auto& [key, text] : fixed) {
    ASSERT_TRUE(cat.contains(key)) << key;
    EXPECT_EQ(*cat.find(key), text) << key;
  }
}

TEST(EmbeddedCatalogue, HeaderAndSelections) {
  const std::string_view text = embedded_text();
  ASSERT_TRUE(text.starts_with("#"));
  // Starts at the second line. Without a line feed, npos + 1 wraps to 0 and this would be the
  // whole text again.
  const auto second = text.substr(text.find('\n') + 1);
  EXPECT_TRUE(second.starts_with("#"));
  EXPECT_NE(second.substr(0, second.find('\n')).find("bridge.ftl"), std::string_view::npos);
  const auto cat = i18n::Catalog::parse(text);
  // Selections are cut after their first line by the parser, so what is stored ends with the
  // arrow.
  for (const char* key : {"agent-reason-stale", "agents-banner-more", "mcp-tools"}) {
    EXPECT_TRUE(cat.find(key)->ends_with("->")) << key;
  }
}

// Every code a verdict can carry has its word under each family that is looked up by code.
TEST(EmbeddedCatalogue, KeyFamiliesCoverEveryCode) {
  const auto cat = i18n::Catalog::parse(embedded_text());
  // The type_identity argument carries the enum type into the lambda. The loop asks the enum for
  // its values, so a code added there without its message fails here.
  auto check = [&]<class E>(std::string_view prefix, std::type_identity<E>) {
    for (const E v : verdict::all_values<E>()) {
      const std::string key = std::string(prefix) + std::string(verdict::to_text(v));
      EXPECT_TRUE(cat.contains(key)) << key;
    }
  };
  check("tone-section-", std::type_identity<verdict::Tone::Value>{});
  check("proxy-state-", std::type_identity<verdict::ProxyProbeState>{});
  check("agents-status-proxy-", std::type_identity<verdict::ProxyProbeState>{});
  check("mcp-auth-", std::type_identity<verdict::McpAuthState>{});
  check("host-profile-", std::type_identity<verdict::ProfileCode>{});
  check("host-app-", std::type_identity<verdict::AppInstallState>{});
  check("settings-schedule-", std::type_identity<verdict::ScheduleStatus>{});
  check("setup-health-label-", std::type_identity<verdict::HealthCode>{});
  check("gateway-state-", std::type_identity<verdict::GatewayCode>{});
  check("overall-", std::type_identity<verdict::OverallCode>{});
  check("identity-", std::type_identity<verdict::IdentityCode>{});
  check("agents-status-cloud-", std::type_identity<verdict::IdentityCode>{});
  check("agents-status-token-", std::type_identity<verdict::TokenCode>{});
  check("drive-status-", std::type_identity<verdict::DriveCode>{});
  check("tray-drive-", std::type_identity<verdict::DriveCode>{});
}

// Every literal key passed to the lookups anywhere in the program's sources exists.
TEST(EmbeddedCatalogue, EveryKeyUsedInSourcesExists) {
  const auto cat = i18n::Catalog::parse(embedded_text());
  // The sources are found by going two folders up from the test data.
  const fs::path src = fs::path(VQ_TEST_DATA_DIR).parent_path().parent_path() / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  // Matches t("key") and t_args("key"). The word boundary keeps out functions whose names merely
  // end in t, and the blanks may include a line break.
  const std::regex call(R"(\bt(?:_args)?\(\s*"([a-z0-9-]+)\")");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    // The file is read whole so that a call split over two lines still matches. It needs a name,
    // because the regex iterator points into it.
    const std::string text = read_file(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(cat.contains((*it)[1].str())) << (*it)[1].str() << " in " << entry.path();
    }
  }
}
