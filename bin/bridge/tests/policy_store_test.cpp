/*
 * Tests a store that keeps managed policy in XML property lists under a macOS-style Managed
 * Preferences folder, together with the property-list reader and writer beneath it. Most store
 * tests go through a fixture that hands the store a temporary root, a scripted tool runner and a
 * settable user name, so no real preferences are touched. A typical test plants or writes a
 * document, calls the store, then compares the bytes on disk, the error text and the number of
 * recorded cache flushes. The last groups cover read-back checks and receipts, error wording, the
 * runner that starts real processes, and the in-memory fake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/config/store/verified.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge_testing/config/store/fake.hpp>
#include <veltranquist_bridge_testing/config/store/fake_tools.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace st = veltranquist_bridge::config::store;
namespace pl = veltranquist_bridge::config::store::plist;
namespace tl = veltranquist_bridge::config::store::tools;
namespace vf = veltranquist_bridge::config::store::verified;
using st::ConfigStoreError;
using st::PolicyDocumentValue;
using st::PolicyHive;
using st::PolicyTarget;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;
using vb::testing::HoldsError;

namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

PolicyDocumentValue str(std::string s) { return PolicyDocumentValue::string(std::move(s)); }
PolicyDocumentValue flag(bool b) { return PolicyDocumentValue::boolean(b); }
PolicyDocumentValue strings(std::vector<std::string> v) { return PolicyDocumentValue::string_array(std::move(v)); }
// Dictionary arrays also stand for single JSON objects, which the store keeps as an array of one
// dictionary.
PolicyDocumentValue dicts(PolicyDocumentValue::DictArray v) { return PolicyDocumentValue::dict_array(std::move(v)); }

// The body goes in unescaped and unchecked, so a test can pass broken markup. The closing plist
// tag is still added, which is why a truncated body fails at that tag and not at the end of the
// text.
std::string plist_doc(std::string_view body) { return std::string(kHeader) + std::string(body) + "</plist>\n"; }

// A store rooted in a private folder, with a scripted tool runner and a fixed user.
struct Fixture {
  // Member order matters: the store's initializer uses the root and the runner, so both must be
  // declared before it. Members are destroyed in reverse, so the store also goes away before the
  // folder object does.
  TempDir root;
  std::shared_ptr<tl::FakeToolRunner> tools = std::make_shared<tl::FakeToolRunner>();
  std::optional<std::string> user = "alice";
  // The callback captures this and reads the user member when it is called, so a test may change
  // the user after construction. For the same reason a Fixture must stay where it was built: the
  // callback of a copied or moved one would still point at the first object.
  st::MacOsManagedPrefsStore store{st::StoreOptions{root.path(), tools, [this] { return user; }}};

  std::filesystem::path prefs() const { return root.path() / "Library" / "Managed Preferences"; }
  std::filesystem::path machine() const { return prefs() / "com.anthropic.claudefordesktop.plist"; }
  // The folder name is fixed and does not follow the user member, so this path is right only while
  // the user is alice.
  std::filesystem::path user_doc() const { return prefs() / "alice" / "com.anthropic.claudefordesktop.plist"; }
  // Writes past the store, straight to disk, and therefore adds nothing to the flush count.
  void put(const std::filesystem::path& p, std::string_view body) const {
    std::filesystem::create_directories(p.parent_path());
    spit(p, plist_doc(body));
  }
  // Counts recorded calls that match both the program path and the exact one-element argument
  // list. A call with an extra flag, or with the bare program name, would not be counted.
  std::size_t flushes() const {
    std::size_t n = 0;
    for (const auto& c : tools->calls()) {
      if (c.program == "/usr/bin/killall" && c.args == std::vector<std::string>{"cfprefsd"}) ++n;
    }
    return n;
  }
};

}  // namespace

// ---- property lists ----

TEST(Plist, EveryValueKindSurvivesAWriteAndRead) {
  using namespace std::chrono;
  // A dictionary within an array within a dictionary, so reading and writing have to recurse
  // through both container kinds.
  pl::Dict nested{
      {"inner", pl::Value(pl::Array{pl::Value("x"), pl::Value(pl::Dict{{"deep", pl::Value::boolean(false)}})})}};
  // The values sit at the edges of each kind. The smallest 64-bit integer has a magnitude one
  // above the largest, so reading the digits first and negating them afterwards would overflow.
  // 0.1 has no exact binary form, so the writer must print enough digits to get the same double
  // back. 29 February exists in 2024 because it is a leap year. The binary data passes its length
  // of 4, since the literal would otherwise end at its leading zero byte.
  const std::vector<std::pair<std::string, pl::Value>> cases = {
      {"string", pl::Value("hello world")},
      {"empty string", pl::Value("")},
      {"unicode and white space", pl::Value("  gr\xC3\xBC\xC3\x9F\x65\n\ttabs  ")},
      {"integer", pl::Value::integer(42)},
      {"negative integer", pl::Value::integer(-7)},
      {"largest integer", pl::Value::integer(std::numeric_limits<std::int64_t>::max())},
      {"smallest integer", pl::Value::integer(std::numeric_limits<std::int64_t>::min())},
      {"real", pl::Value::real(0.1)},
      {"negative real", pl::Value::real(-1.5e300)},
      {"infinite real", pl::Value::real(-std::numeric_limits<double>::infinity())},
      {"true", pl::Value::boolean(true)},
      {"false", pl::Value::boolean(false)},
      {"date", pl::Value(pl::Date{sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{58}})},
      {"data with zero bytes", pl::Value(pl::Data{std::string("\0\x01\xFFz", 4)})},
      {"empty data", pl::Value(pl::Data{})},
      {"empty array", pl::Value(pl::Array{})},
      {"empty dict", pl::Value(pl::Dict{})},
      {"nested dicts and arrays", pl::Value(nested)},
  };
  for (const auto& [label, value] : cases) {
    // The value goes under a key because the policy documents have a dictionary at the top; the
    // comparison below then covers the key as well.
    pl::Value doc(pl::Dict{{"k", value}});
    auto back = pl::parse(pl::write(doc));
    ASSERT_TRUE(back) << label << ": " << back.error().message();
    EXPECT_EQ(*back, doc) << label << "\n" << pl::write(doc);
  }
  // NaN never equals itself; check it separately.
  auto nan = pl::parse(pl::write(pl::Value(pl::Dict{{"n", pl::Value::real(std::nan(""))}})));
  ASSERT_TRUE(nan);
  // A plain equality check would fail here even after a perfect round trip, so the number is taken
  // out and tested with isnan.
  EXPECT_TRUE(std::isnan(*nan->get<pl::Dict>()->at("n").get<double>()));
}

TEST(Plist, EscapesMarkupCharactersButNotTheApostrophe) {
  // The tail is text that already looks like an entity. Its ampersand must be escaped again,
  // giving &amp;amp;, or reading would turn the five characters &amp; into a single &. The same
  // text serves as key and value because both need escaping.
  const std::string tricky = "a&b<c>d\"e'f &amp;";
  pl::Value doc(pl::Dict{{tricky, pl::Value(tricky)}});
  std::string text = pl::write(doc);
  const std::string escaped = "a&amp;b&lt;c&gt;d&quot;e'f &amp;amp;";
  EXPECT_NE(text.find("<key>" + escaped + "</key>"), std::string::npos) << text;
  EXPECT_NE(text.find("<string>" + escaped + "</string>"), std::string::npos) << text;
  auto back = pl::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
}

TEST(Plist, ReadsDocumentsWrittenByOtherTools) {
  // Gathers forms that differ from the writer's own output: a byte order mark, a CRLF line end, a
  // comment before the DOCTYPE, single-quoted attributes, self-closing elements and a true element
  // with a separate end tag. In refs, &#38; is &, &#x41; is A and &apos; is an apostrophe, while
  // the CDATA part is taken literally, which gives &A'<raw&>.
  const std::string text =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<!-- written elsewhere -->\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version='1.0'>\n<dict>\n"
      "\t<key>empty</key>\t<string/>\n"
      "\t<key>refs</key><string>&#38;&#x41;&apos;<![CDATA[<raw&>]]></string>\n"
      "\t<key>list</key><array/>\n"
      "\t<key>map</key><dict/>\n"
      "\t<key>hex</key><integer> 0x1F </integer>\n"
      "\t<key>blob</key><data>\n\tAAEC\n\t/w==\n\t</data>\n"
      "\t<key>yes</key><true></true>\n"
      "</dict>\n</plist>\n";
  auto v = pl::parse(text);
  ASSERT_TRUE(v) << v.error().message();
  const auto& d = *v->get<pl::Dict>();
  EXPECT_EQ(d.at("empty"), pl::Value(""));
  EXPECT_EQ(d.at("refs"), pl::Value("&A'<raw&>"));
  EXPECT_EQ(d.at("list"), pl::Value(pl::Array{}));
  EXPECT_EQ(d.at("map"), pl::Value(pl::Dict{}));
  // Hexadecimal is accepted and the spaces around the number are ignored: 0x1F is 16 + 15 = 31.
  EXPECT_EQ(d.at("hex"), pl::Value::integer(31));
  // The base64 text is split over two lines and joined before decoding: AAEC gives the bytes 0, 1,
  // 2 and /w== gives 255.
  EXPECT_EQ(d.at("blob"), pl::Value(pl::Data{std::string("\0\x01\x02\xFF", 4)}));
  EXPECT_EQ(d.at("yes"), pl::Value::boolean(true));
}

TEST(Plist, RefusesMalformedDocuments) {
  // The tags balance, so 200 levels fail only because of the limit of 128 and not because of an
  // unclosed element.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<array>";
  for (int i = 0; i < 200; ++i) deep += "</array>";
  // Several inputs are well formed but out of range: 9223372036854775808 is one above the largest
  // signed 64-bit integer, and 30 February has the right shape but is no day. Symbol 33 in the
  // base64 message is the character code of the exclamation mark. In the case with two strings,
  // the second follows the closing plist tag, so it tests content after the end of the document.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bplist00\x01\x02", "binary property lists are not supported"},
      {"", "expected an element"},
      {plist_doc(""), "the plist element holds no value"},
      {plist_doc("<dict>\n"), "expected </dict>"},
      {plist_doc("<dict><key>a</key></dict>\n"), "<key>a</key> has no value"},
      {plist_doc("<dict><string>a</string></dict>\n"), "expected <key> in <dict>, found <string>"},
      {plist_doc("<set/>\n"), "unknown element <set>"},
      {plist_doc("<integer>12a</integer>\n"), "malformed or out-of-range <integer>"},
      {plist_doc("<integer>9223372036854775808</integer>\n"), "malformed or out-of-range <integer>"},
      {plist_doc("<real>one</real>\n"), "malformed <real>"},
      {plist_doc("<date>2024-02-30T00:00:00Z</date>\n"), "malformed <date>"},
      {plist_doc("<data>!!!!</data>\n"), "malformed <data>: Invalid symbol 33, offset 0."},
      {plist_doc("<string>&nbsp;</string>\n"), "unknown entity &nbsp;"},
      {plist_doc("<string>a</string>\n") + "<string>b</string>\n", "unexpected content after the property list"},
      {plist_doc("<string>a</strin>\n"), "expected </string>"},
      {plist_doc(deep), "nesting deeper than 128 levels"},
  };
  for (const auto& [text, what] : cases) {
    auto v = pl::parse(text);
    ASSERT_FALSE(v) << text;
    // Compares the bare reason; message() also puts the line number in front, as the check after
    // the loop shows.
    EXPECT_EQ(v.error().what, what) << text;
  }
  auto e = pl::parse(plist_doc("<dict>\n<key>a</key>\n<integer>x</integer>\n</dict>\n"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "line 6: malformed or out-of-range <integer>");
}

TEST(RenderPlist, WritesEveryVariantInKeyOrderWithItsIndentation) {
  // The names are given as b, a, d, c, e on purpose, so the sorted output cannot come from
  // insertion order.
  st::PolicyDocument doc{
      {"b", flag(true)},
      {"a", str("x & y")},
      {"d", dicts({{{"name", str("srv")}, {"on", flag(false)}}, {}})},
      {"c", strings({"one", "two"})},
      {"e", flag(false)},
  };
  // The whole text is compared byte for byte. Later tests use render_plist to build the file
  // contents they expect, so this literal is what ties them to a fixed format. Each level adds two
  // spaces, the outer dict has none, and an empty nested dictionary still takes an opening and a
  // closing line.
  EXPECT_EQ(st::render_plist(doc), std::string(kHeader) +
                                       "<dict>\n"
                                       "  <key>a</key>\n"
                                       "  <string>x &amp; y</string>\n"
                                       "  <key>b</key>\n"
                                       "  <true/>\n"
                                       "  <key>c</key>\n"
                                       "  <array>\n"
                                       "    <string>one</string>\n"
                                       "    <string>two</string>\n"
                                       "  </array>\n"
                                       "  <key>d</key>\n"
                                       "  <array>\n"
                                       "    <dict>\n"
                                       "      <key>name</key>\n"
                                       "      <string>srv</string>\n"
                                       "      <key>on</key>\n"
                                       "      <false/>\n"
                                       "    </dict>\n"
                                       "    <dict>\n"
                                       "    </dict>\n"
                                       "  </array>\n"
                                       "  <key>e</key>\n"
                                       "  <false/>\n"
                                       "</dict>\n"
                                       "</plist>\n");
  // An empty document keeps its dict element. This is also what the store leaves on disk once the
  // last name has been deleted.
  EXPECT_EQ(st::render_plist({}), std::string(kHeader) + "<dict>\n</dict>\n</plist>\n");
}

TEST(PolicyDocumentValue, ConvertsSupportedJsonAndRefusesTheRest) {
  // An object turns into an array of one dictionary at each level, so {"a":{"b":true}} becomes a
  // one-element array whose a is again a one-element array. An empty JSON array becomes an empty
  // string array, as it has no element to tell its kind. Numbers and null are refused wherever
  // they appear, and so are arrays that mix kinds or hold arrays: one bad element refuses the
  // whole value.
  const std::vector<std::pair<std::string, std::optional<PolicyDocumentValue>>> cases = {
      {R"("text")", str("text")},
      {"true", flag(true)},
      {"false", flag(false)},
      {"[]", strings({})},
      {R"(["a","b"])", strings({"a", "b"})},
      {R"([{}])", dicts({{}})},
      {R"([{"a":"b"},{"c":["d"]}])", dicts({{{"a", str("b")}}, {{"c", strings({"d"})}}})},
      {R"({"z":true,"a":"b"})", dicts({{{"a", str("b")}, {"z", flag(true)}}})},
      {R"({"a":{"b":true}})", dicts({{{"a", dicts({{{"b", flag(true)}}})}}})},
      {"null", std::nullopt},
      {"1", std::nullopt},
      {"1.5", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"([{"a":"b"},"c"])", std::nullopt},
      {R"([{"a":1}])", std::nullopt},
      {R"({"a":null})", std::nullopt},
      {R"([["a"]])", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(PolicyDocumentValue::from_json(boost::json::parse(json)), expected) << json;
  }
}

// ---- hives and paths ----

TEST(PolicyStore, MachineAndUserDocumentsAreSeparate) {
  Fixture f;
  ASSERT_TRUE(f.store.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {{"k", str("machine")}}));
  ASSERT_TRUE(f.store.write_policy_values(PolicyHive::User, PolicyTarget::ClaudeDesktop, {{"k", str("user")}}));
  // document_path goes by the hive alone and gives an empty optional when there is no path;
  // policy_document_path also takes the target and reports failure as an error.
  EXPECT_EQ(f.store.document_path(PolicyHive::Machine), f.machine());
  EXPECT_EQ(f.store.document_path(PolicyHive::User), f.user_doc());
  EXPECT_EQ(*f.store.policy_document_path(PolicyHive::User, PolicyTarget::ClaudeDesktop), f.user_doc());

  auto m = f.store.read_policy_document(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"k"});
  auto u = f.store.read_policy_document(PolicyHive::User, PolicyTarget::ClaudeDesktop, {"k"});
  ASSERT_TRUE(m && u);
  EXPECT_EQ(m->at("k"), str("machine"));
  EXPECT_EQ(u->at("k"), str("user"));
  EXPECT_TRUE(*f.store.policy_key_exists(PolicyHive::User, PolicyTarget::ClaudeDesktop));

  // The effective value is the user's; the source names the machine document.
  EXPECT_EQ(*f.store.read_managed_policy("k"), std::optional<std::string>("user"));
  // With the user's document gone, the next lookup falls back to the machine value, so the earlier
  // answer must not be remembered.
  std::filesystem::remove(f.user_doc());
  EXPECT_EQ(*f.store.read_managed_policy("k"), std::optional<std::string>("machine"));
}

TEST(PolicyStore, UserNamesThatLeaveTheirFolderGiveNoUserPath) {
  // An empty name or a single dot would resolve to the Managed Preferences folder itself, and the
  // user's document would then be the machine document. A slash or two dots would lead to another
  // folder. Two dots are refused even at the end of a longer name, as in x.., while the single dot
  // in first.last is accepted below.
  for (const std::optional<std::string>& name :
       {std::optional<std::string>("a/b"), std::optional<std::string>(".."), std::optional<std::string>("../x"),
        std::optional<std::string>("x.."), std::optional<std::string>("."), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    // Each name gets a new root, since the machine write at the end of a round creates the folder
    // whose absence is checked.
    Fixture f;
    f.user = name;
    EXPECT_EQ(f.store.document_path(PolicyHive::User), std::nullopt) << name.value_or("<none>");
    auto w = f.store.write_policy_values(PolicyHive::User, PolicyTarget::ClaudeDesktop, {{"k", str("v")}});
    ASSERT_FALSE(w);
    EXPECT_THAT(w, HoldsError<ConfigStoreError::NoUserPolicyPath>());
    EXPECT_EQ(w.error().message(), "config store: no per-user policy path for the current user");
    // This check has to stay ahead of the machine write below, which creates the same folder.
    EXPECT_FALSE(std::filesystem::exists(f.prefs())) << "nothing may be written for a refused name";
    // The machine hive is unaffected.
    EXPECT_TRUE(f.store.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {{"k", str("v")}}));
  }
  EXPECT_FALSE(st::is_safe_user_name("a/b"));
  EXPECT_TRUE(st::is_safe_user_name("first.last"));
}

TEST(PolicyStore, UserFolderComesFromTheUserDatabaseNotTheEnvironment) {
  // A process may run under a uid without an account entry, as happens in containers; there is
  // then no name to compare with.
  auto db = st::user_database_name();
  if (!db) GTEST_SKIP() << "the current uid has no user database entry";
  TempDir root;
  // A store that took the name from USER would give a different path or none, so equality with the
  // database name rules the environment out.
  ScopedEnv user("USER", "../../evil");
  // With a null callback the store looks the user up itself, the path that the fixture's callback
  // normally replaces.
  st::MacOsManagedPrefsStore store(st::StoreOptions{root.path(), std::make_shared<tl::FakeToolRunner>(), nullptr});
  EXPECT_EQ(store.document_path(PolicyHive::User),
            root.path() / "Library" / "Managed Preferences" / *db / "com.anthropic.claudefordesktop.plist");
}

// ---- reading, writing, deleting ----

TEST(PolicyStore, WritingIntoAMissingDocumentCreatesItAndFlushesTheCache) {
  Fixture f;
  ASSERT_TRUE(f.store.write_policy_values(PolicyHive::User, PolicyTarget::ClaudeDesktop, {{"only", flag(true)}}));
  EXPECT_EQ(slurp(f.user_doc()), st::render_plist({{"only", flag(true)}}));
  // Octal 0644 lets other accounts read the document while only its owner can write it.
  EXPECT_EQ(vb::fsutil_test::mode_of(f.user_doc()), 0644);
  EXPECT_EQ(f.flushes(), 1u);
}

TEST(PolicyStore, WritingReplacesOneNameAndKeepsTheOthersInKeyOrder) {
  Fixture f;
  // The keys are planted as z, a, m, so the sorted file expected below shows that the whole
  // document is rendered anew and not patched in place.
  f.put(f.machine(),
        "<dict>\n<key>z</key><string>last</string>\n<key>a</key><array><string>x</string></array>\n"
        "<key>m</key><string>old</string>\n</dict>\n");
  auto obj = PolicyDocumentValue::from_json(boost::json::parse(R"({"url":"https://x","on":true})"));
  ASSERT_TRUE(obj);
  ASSERT_TRUE(f.store.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop,
                                          {{"m", str("new")}, {"obj", *obj}}));
  // m is replaced, obj is added, and a and z are carried over from the file although the call did
  // not name them.
  const st::PolicyDocument expected{
      {"a", strings({"x"})},
      {"m", str("new")},
      {"obj", dicts({{{"on", flag(true)}, {"url", str("https://x")}}})},
      {"z", str("last")},
  };
  EXPECT_EQ(slurp(f.machine()), st::render_plist(expected));
  // An object comes back as an array holding one dictionary.
  EXPECT_NE(slurp(f.machine()).find("  <key>obj</key>\n  <array>\n    <dict>\n"), std::string::npos);
  // A requested name that the document lacks is simply left out of the result; it is not an error.
  auto back = f.store.read_policy_document(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"obj", "m", "gone"});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (st::PolicyDocument{{"m", str("new")}, {"obj", expected.at("obj")}}));
}

TEST(PolicyStore, ANumberInTheDocumentBlocksItsKeyAndEveryChange) {
  Fixture f;
  f.put(f.machine(), "<dict>\n<key>n</key><integer>3</integer>\n<key>s</key><string>v</string>\n</dict>\n");
  const std::string before = slurp(f.machine());
  const std::string text = "config store: " + f.machine().string() + ": n is not a supported policy value";

  // A read converts only the names asked for, so the number under n does not get in the way of s.
  auto other = f.store.read_policy_document(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"s"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->at("s"), str("v"));

  // The write and the delete name only s, yet they are refused too: a change carries the other
  // values over into a newly rendered document, and a number has no policy form to be carried in.
  // Refusing keeps n from being lost.
  auto r = f.store.read_policy_document(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"n"});
  auto w = f.store.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {{"s", str("w")}});
  auto d = f.store.delete_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"s"});
  for (const ConfigStoreError* e : {&r.error(), &w.error(), &d.error()}) {
    EXPECT_TRUE(e->is<ConfigStoreError::InvalidValue>());
    EXPECT_EQ(e->message(), text);
  }
  // The refusal comes before anything is written, so the file is the same byte for byte and no
  // flush was requested.
  EXPECT_EQ(slurp(f.machine()), before);
  EXPECT_EQ(f.flushes(), 0u);
  // The preferences system itself hands numbers out as JSON.
  EXPECT_EQ(*f.store.read_managed_policy("n"), std::optional<std::string>("3"));
}

TEST(PolicyStore, DeletingCountsRemovalsAndWritesOnlyWhenSomethingWent) {
  Fixture f;
  // Deleting from a document that does not exist succeeds with a count of zero and must not create
  // the file.
  auto none = f.store.delete_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"a"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(std::filesystem::exists(f.machine()));

  f.put(f.machine(), "<dict>\n<key>a</key><true/>\n<key>b</key><false/>\n</dict>\n");
  const std::string before = slurp(f.machine());
  // No name matches, so the file is neither rendered again nor flushed. The planted text lacks the
  // writer's indentation, so even a rewrite with the same values would show up in the comparison.
  auto absent = f.store.delete_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"x", "y"});
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, 0u);
  EXPECT_EQ(slurp(f.machine()), before);
  EXPECT_EQ(f.flushes(), 0u);

  // The count covers names that were really present: a and b make 2, and x adds nothing. Both
  // removals share one write and one flush.
  auto two = f.store.delete_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"a", "b", "x"});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2u);
  EXPECT_EQ(slurp(f.machine()), st::render_plist({}));  // emptied, not removed
  EXPECT_EQ(f.flushes(), 1u);
}

TEST(PolicyStore, CacheFlushOutcomes) {
  // The answer holds either the output of a finished tool or the error of one that could not be
  // started; an empty error text means the write must succeed.
  struct Case {
    std::string label;
    tl::ToolResult answer;
    std::optional<std::string> error;  // "{doc}" stands for the document path
  };
  // Exit status 1 alone does not decide the outcome. With a message that no process was found
  // there is no cache to flush, so the write succeeds, as it does where the tool is missing. Other
  // text makes it an error, with the text trimmed and the invalid byte FF shown as the replacement
  // character EF BF BD. A start failure is sorted by its errno: EACCES asks for administrator
  // rights, while EIO gives a message with just the document path.
  const std::vector<Case> cases = {
      {"success", tl::ToolOutput{0, "", ""}, std::nullopt},
      {"no daemon running", tl::ToolOutput{1, "", "No matching processes belonging to you were found\n"}, std::nullopt},
      {"no daemon running (psmisc)", tl::ToolOutput{1, "", "cfprefsd: no process found\n"}, std::nullopt},
      {"tool not on this system", std::unexpected(tl::tool_unavailable("/usr/bin/killall")), std::nullopt},
      {"other failure", tl::ToolOutput{1, "", "  killall: boom \xFF\n"},
       "config store: killall cfprefsd for {doc} exited with exit status: 1: killall: boom \xEF\xBF\xBD"},
      {"cannot start: permission", std::unexpected(vb::fsutil::IoError::from_errno(EACCES)),
       "administrator rights required to write {doc} under Managed Preferences"},
      {"cannot start: other", std::unexpected(vb::fsutil::IoError::from_errno(EIO)), "config store: {doc}"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The lambda holds the case by reference; that works because the fixture, and the runner in
    // it, end before the loop moves to the next case.
    f.tools->set_responder([&](const tl::FakeToolRunner::Call&) { return c.answer; });
    auto w = f.store.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {{"k", str("v")}});
    // The document is written whatever the flush does.
    EXPECT_EQ(slurp(f.machine()), st::render_plist({{"k", str("v")}})) << c.label;
    if (!c.error) {
      EXPECT_TRUE(w) << c.label << ": " << w.error().message();
      continue;
    }
    ASSERT_FALSE(w) << c.label;
    std::string expected = *c.error;
    // Replaces the first placeholder, which is five characters long. A new error text must contain
    // it: without a match, find returns npos and replace throws.
    expected.replace(expected.find("{doc}"), 5, f.machine().string());
    EXPECT_EQ(w.error().message(), expected) << c.label;
  }
}

TEST(PolicyStore, SigningTrustTargetIsRefusedBeforeAnyFileIsTouched) {
  Fixture f;
  std::filesystem::create_directories(f.prefs());
  spit(f.machine(), "not a property list");  // would fail any read
  const std::string text = "config store: the bridge signing-trust key is a managed profile on macOS";
  const auto t = PolicyTarget::BridgeSigningTrust;
  // The target is checked before the file is opened. The planted text would otherwise lead to a
  // decoding error, and the user-hive write would create a new document.
  std::vector<ConfigStoreError> errors = {
      f.store.policy_key_exists(PolicyHive::Machine, t).error(),
      f.store.read_policy_document(PolicyHive::Machine, t, {"k"}).error(),
      f.store.write_policy_values(PolicyHive::User, t, {{"k", str("v")}}).error(),
      f.store.delete_policy_values(PolicyHive::Machine, t, {"k"}).error(),
      f.store.policy_document_path(PolicyHive::Machine, t).error(),
  };
  for (const auto& e : errors) {
    EXPECT_TRUE(e.is<ConfigStoreError::Unsupported>());
    EXPECT_EQ(e.message(), text);
  }
  EXPECT_EQ(slurp(f.machine()), "not a property list");
  EXPECT_TRUE(f.tools->calls().empty());
}

TEST(PolicyStore, UnreadableDocumentsReportWhy) {
  Fixture f;
  // This is a valid property list, but its top value is an array, so it parses and is then refused
  // for its shape.
  f.put(f.machine(), "<array><string>a</string></array>\n");
  auto top = f.store.read_policy_document(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"a"});
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "config store: " + f.machine().string() + " is not a plist dictionary");

  spit(f.machine(), plist_doc("<dict>\n<key>a</key>\n"));
  auto bad = f.store.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {{"a", str("b")}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad, HoldsError<ConfigStoreError::Decode>());
  // The message names only the step that failed; the path and the parser's reason are in
  // source_text.
  EXPECT_EQ(bad.error().message(), "config store: plist xml");
  EXPECT_EQ(bad.error().source_text(), f.machine().string() + ": line 6: <key>a</key> has no value");

  // A folder that cannot be made: the document path is the context.
  Fixture g;
  // A plain file where a folder is needed makes the creation fail for root as well, which
  // permission bits would not. The error is therefore Io and not AccessDenied.
  std::filesystem::create_directories(g.root.path() / "Library");
  spit(g.prefs(), "a file where the folder should be");
  auto io = g.store.write_policy_values(PolicyHive::User, PolicyTarget::ClaudeDesktop, {{"a", str("b")}});
  ASSERT_FALSE(io);
  EXPECT_THAT(io, HoldsError<ConfigStoreError::Io>());
  // The message names the document the caller wanted, not the folder that could not be made; the
  // system's reason is in source_text.
  EXPECT_EQ(io.error().message(), "config store: " + g.user_doc().string());
  EXPECT_TRUE(io.error().source_text().has_value());
}

TEST(PolicyStore, OrdinaryUserWritesAreRefusedAsNeedingAdministratorRights) {
  // Root is not held back by permission bits, so the two cases need different set-ups: an ordinary
  // user gets a folder without write permission, while root has to give up its rights first.
  if (::geteuid() != 0) {
    // Without root the refusal comes from the system folder's own permissions.
    TempDir root;
    std::filesystem::create_directories(root.path() / "Library" / "Managed Preferences");
    ::chmod((root.path() / "Library" / "Managed Preferences").c_str(), 0555);
    st::MacOsManagedPrefsStore store(st::StoreOptions{root.path(), std::make_shared<tl::FakeToolRunner>(), nullptr});
    auto w = store.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {{"a", str("b")}});
    ASSERT_FALSE(w);
    EXPECT_THAT(w, HoldsError<ConfigStoreError::AccessDenied>());
    return;
  }
  TempDir root;
  auto prefs = root.path() / "Library" / "Managed Preferences";
  // The modes set below let another account pass through each folder down to the last one but not
  // create files there, so the refusal comes from the write and not from an unreachable path.
  std::filesystem::create_directories(prefs);
  ::chmod(root.path().c_str(), 0755);
  ::chmod((root.path() / "Library").c_str(), 0755);
  ::chmod(prefs.c_str(), 0755);
  const std::string expected = "administrator rights required to write " +
                               (prefs / "com.anthropic.claudefordesktop.plist").string() + " under Managed Preferences";
  // Giving up root cannot be undone within a process, so it happens in a child. The child reports
  // through its return code: 2 for a failed change of identity, 3 for a write that went through, 4
  // for the wrong error kind, 5 for the wrong message.
  int rc = vb::fsutil_test::in_child([&] {
    // The group has to change first; once the uid is no longer root, the process may not switch to
    // another group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    st::MacOsManagedPrefsStore store(st::StoreOptions{root.path(), std::make_shared<tl::FakeToolRunner>(), nullptr});
    auto w = store.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {{"a", str("b")}});
    if (w) return 3;
    if (!w.error().is<ConfigStoreError::AccessDenied>()) return 4;
    return w.error().message() == expected ? 0 : 5;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(std::filesystem::exists(prefs / "com.anthropic.claudefordesktop.plist"));
}

TEST(PolicyStore, ManagedValuesComeBackAsTextOrCompactJson) {
  Fixture f;
  f.put(f.machine(),
        "<dict>\n<key>s</key><string>plain</string>\n<key>b</key><true/>\n<key>i</key><integer>-5</integer>\n"
        "<key>r</key><real>2.5</real>\n<key>a</key><array><string>x</string><integer>1</integer></array>\n"
        "<key>d</key><dict><key>z</key><false/><key>a</key><string>q\"</string></dict>\n"
        "<key>when</key><date>2024-01-01T00:00:00Z</date>\n</dict>\n");
  // A string comes back bare, without quotes, while other kinds come back as JSON without spaces.
  // The dictionary is planted as z, a and returned as a, z. The array mixes a string with a
  // number, which the policy document type refuses but this read allows.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"s", "plain"},
      {"b", "true"},
      {"i", "-5"},
      {"r", "2.5"},
      {"a", R"(["x",1])"},
      {"d", R"({"a":"q\"","z":false})"},
      {"missing", std::nullopt},
  };
  for (const auto& [key, expected] : cases) {
    auto v = f.store.read_managed_policy(key);
    ASSERT_TRUE(v) << key << ": " << v.error().message();
    EXPECT_EQ(*v, expected) << key;
  }
  // A date has no JSON form, so it is an error rather than an absent value. The message names the
  // preference domain, unlike errors from document reads, which name the file.
  auto date = f.store.read_managed_policy("when");
  ASSERT_FALSE(date);
  EXPECT_EQ(date.error().message(),
            "config store: com.anthropic.claudefordesktop: when is not a supported policy value");

  // Names without a value are left out of the map, and the source is given because at least one
  // was found; the next call finds none and has no source.
  auto many = f.store.read_managed_policy_keys({"s", "b", "missing"});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->source, f.machine().string());
  EXPECT_EQ(many->values, (std::map<std::string, std::string>{{"b", "true"}, {"s", "plain"}}));
  auto nothing = f.store.read_managed_policy_keys({"missing"});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->source, std::nullopt);
  // One unsupported value fails the whole batch, even though s could be read.
  EXPECT_FALSE(f.store.read_managed_policy_keys({"s", "when"}));
}

TEST(BridgePolicy, ReadsStringsOfTheBridgesOwnMachineDocument) {
  Fixture f;
  EXPECT_EQ(st::bridge_policy_domain(), "io.veltranquist." + std::string(vb::brand::get().short_name));
  const auto doc = f.prefs() / (st::bridge_policy_domain() + ".plist");
  // A missing document is a success holding an empty optional, not an error. The outer layer of
  // the result stands for failure, the inner one for absence.
  EXPECT_EQ(*f.store.read_bridge_policy("manifestTrust"), std::nullopt);

  f.put(doc,
        "<dict>\n<key>manifestTrust</key><string>{\"gateway\":\"https://GW.example/\",\"key\":\"abc\","
        "\"source\":\"policy\"}</string>\n<key>flag</key><true/>\n</dict>\n");
  // The per-user folder of the same domain is not consulted.
  f.put(f.prefs() / "alice" / (st::bridge_policy_domain() + ".plist"),
        "<dict><key>flag</key><string>u</string></dict>");
  auto trust = f.store.read_bridge_policy("manifestTrust");
  // Both layers are checked: the read succeeded, and a value was there.
  ASSERT_TRUE(trust && *trust);
  auto record = vb::config::trust::policy::parse_policy_trust(**trust);
  ASSERT_TRUE(record) << record.error().message();
  // Parsing normalises the address: the host is put in lower case and the trailing slash is
  // dropped.
  EXPECT_EQ(record->gateway.as_str(), "https://gw.example");

  // The machine document holds a boolean here and the user's document the string u. An error thus
  // shows both that the value is not converted to text and that the user's folder was not used in
  // its place.
  auto flag_value = f.store.read_bridge_policy("flag");
  ASSERT_FALSE(flag_value);
  EXPECT_EQ(flag_value.error().message(), "config store: " + doc.string() + ": flag is not a string");
  EXPECT_EQ(*f.store.read_bridge_policy("absent"), std::nullopt);
}

// ---- receipts and errors ----

TEST(PolicyReceipts, WritesAndDeletesAreVerifiedByReadingBack) {
  Fixture f;
  const st::PolicyValues values = {{"a", str("1")}, {"b", strings({"x"})}};
  // The document does not exist yet; that counts as not holding the values and is no error.
  auto before = vf::holds_values(f.store, PolicyHive::Machine, values);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  ASSERT_TRUE(f.store.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, values));
  auto after = vf::holds_values(f.store, PolicyHive::Machine, values);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
  // The name a is present with the value 1, so the false answer shows that contents are compared
  // and not just names.
  auto changed = vf::holds_values(f.store, PolicyHive::Machine, {{"a", str("2")}});
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);

  // The receipt is put together by hand from the outcome, the names and the path the store
  // reports; the write call itself does not return one.
  vf::PolicyReceipt receipt{vf::PolicyWriteOutcome::written(PolicyHive::Machine),
                            {"a", "b"},
                            *f.store.policy_document_path(PolicyHive::Machine, PolicyTarget::ClaudeDesktop)};
  EXPECT_EQ(receipt.location, f.machine());
  EXPECT_EQ(receipt.debug(), "PolicyReceipt { outcome: Written(Machine), names: [\"a\", \"b\"], location: \"" +
                                 f.machine().string() + "\" }");

  ASSERT_TRUE(f.store.delete_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"a"}));
  EXPECT_TRUE(*vf::lacks_keys(f.store, PolicyHive::Machine, {"a"}));
  // b is still there, so the answer is false: each name passed must be gone.
  EXPECT_FALSE(*vf::lacks_keys(f.store, PolicyHive::Machine, {"a", "b"}));
}

TEST(PolicyReceipts, PartialFailureNamesWhatWasDoneAndWhatStopped) {
  // Covers the three outcomes, two of which name a hive in the text while the third does not. The
  // quotes within the second path must be escaped, since the debug text puts the path in quotes.
  std::vector<vf::PolicyReceipt> done = {
      {vf::PolicyWriteOutcome::written(PolicyHive::Machine), {"a"}, "/m.plist"},
      {vf::PolicyWriteOutcome::already_verified(PolicyHive::User), {}, "/u \"q\".plist"},
      {vf::PolicyWriteOutcome::satisfied_by_machine(), {"b"}, "/u.plist"},
  };
  // The error that stopped the work is held through a shared pointer, because a type cannot
  // contain itself by value. source_error hands the inner error back, and the combined message
  // ends with its text.
  auto stop = ConfigStoreError(ConfigStoreError::AccessDenied{"/u.plist"});
  auto e = ConfigStoreError(ConfigStoreError::Partial{done, std::make_shared<const ConfigStoreError>(stop)});
  EXPECT_EQ(e.message(),
            "policy partially applied ("
            "[PolicyReceipt { outcome: Written(Machine), names: [\"a\"], location: \"/m.plist\" }, "
            "PolicyReceipt { outcome: AlreadyVerified(User), names: [], location: \"/u \\\"q\\\".plist\" }, "
            "PolicyReceipt { outcome: SatisfiedByMachine, names: [\"b\"], location: \"/u.plist\" }]); "
            "administrator rights required to write /u.plist under Managed Preferences");
  ASSERT_NE(e.source_error(), nullptr);
  EXPECT_TRUE(e.source_error()->is<ConfigStoreError::AccessDenied>());
  // With no receipts the list is still printed, as empty brackets.
  EXPECT_EQ(ConfigStoreError(ConfigStoreError::Partial{
                                 {}, std::make_shared<const ConfigStoreError>(ConfigStoreError::NoUserPolicyPath{})})
                .message(),
            "policy partially applied ([]); config store: no per-user policy path for the current user");
}

TEST(ConfigStoreErrorText, EveryVariant) {
  // The checks after the loop pick cases by position: 0 is Unsupported, 5 is Io and 6 is Decode.
  // Add new cases at the end, or adjust those indexes. Partial is left to the test above, as it is
  // the one that has a source error.
  const std::vector<std::pair<ConfigStoreError, std::string>> cases = {
      {ConfigStoreError::Unsupported{std::string(st::kTrustUnsupported)},
       "config store: the bridge signing-trust key is a managed profile on macOS"},
      {ConfigStoreError::NoUserPolicyPath{}, "config store: no per-user policy path for the current user"},
      {ConfigStoreError::InvalidValue{"/p.plist", "a plist dictionary"},
       "config store: /p.plist is not a plist dictionary"},
      {ConfigStoreError::Tool{"plutil", "/p.plist", 2, "bad"},
       "config store: plutil /p.plist exited with exit status: 2: bad"},
      {ConfigStoreError::PreferencesSync{std::string(st::kClaudeDesktopDomain)},
       "config store: synchronising managed preferences com.anthropic.claudefordesktop failed"},
      {ConfigStoreError::Io{"plutil", vb::fsutil::IoError::from_errno(ENOENT)}, "config store: plutil"},
      {ConfigStoreError::Decode{"plutil json", "expected value"}, "config store: plutil json"},
      {ConfigStoreError::AccessDenied{"/p.plist"},
       "administrator rights required to write /p.plist under Managed Preferences"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(e.source_error(), nullptr);
  }
  // Io and Decode messages show only their context, so the underlying reason has to be fetched
  // from source_text.
  EXPECT_EQ(cases[5].first.source_text(), vb::fsutil::IoError::from_errno(ENOENT).message());
  EXPECT_EQ(cases[6].first.source_text(), "expected value");
  EXPECT_EQ(cases[0].first.source_text(), std::nullopt);

  // Both EACCES and EPERM count as missing rights; a full disk, ENOSPC, stays an Io error so that
  // the user is not told to seek administrator rights.
  EXPECT_TRUE(st::path_error("/d.plist", vb::fsutil::IoError::from_errno(EACCES)).is<ConfigStoreError::AccessDenied>());
  EXPECT_TRUE(st::path_error("/d.plist", vb::fsutil::IoError::from_errno(EPERM)).is<ConfigStoreError::AccessDenied>());
  auto io = st::path_error("/d.plist", vb::fsutil::IoError::from_errno(ENOSPC));
  EXPECT_TRUE(io.is<ConfigStoreError::Io>());
  EXPECT_EQ(io.message(), "config store: /d.plist");
}

TEST(ToolRunner, TheSystemRunnerRunsRealToolsAndNamesMissingOnes) {
  auto runner = tl::system_tool_runner();
  // An absolute path and a bare name must be reported alike. macOS ships the first tool, so this
  // expects to run on a system without it.
  for (const std::string missing : {"/usr/bin/plutil", "no-such-tool-anywhere"}) {
    auto r = runner->run(missing, {"-convert", "json"});
    ASSERT_FALSE(r) << missing;
    EXPECT_TRUE(tl::is_tool_unavailable(r.error()));
    EXPECT_EQ(r.error().message(), missing + " is not available on this system");
  }
  // A bare name is found on PATH; both streams are captured whole, and the
  // exit status is the tool's.
  auto r = runner->run("sh", {"-c", "head -c 100000 /dev/zero | tr '\\0' o; printf 'bad\\n' >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  // A tool that ran and exited with a non-zero status is still a successful run; the caller judges
  // the status. The flush cases above rely on that distinction.
  EXPECT_EQ(r->status, 3);
  // This is more than a pipe usually holds, so a runner that waited for the exit before reading
  // would block along with the tool.
  EXPECT_EQ(r->out, std::string(100000, 'o'));
  EXPECT_EQ(r->err, "bad\n");
  // $$ is the shell's own process id, so the shell kills itself and never reaches an exit status.
  auto killed = runner->run("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, -1) << "a signal is no exit status";
  // White space at both ends goes. C3 opens a two-byte character but 28 cannot continue it, so
  // only C3 is replaced and the bracket stays. The three bytes of the euro sign are valid and are
  // kept.
  EXPECT_EQ(tl::tool_stderr_text(" \n\xC3\x28ok\xE2\x82\xAC \t"), "\xEF\xBF\xBD(ok\xE2\x82\xAC");
}

// ---- the fake for other modules ----

TEST(FakeConfigStore, BehavesLikeTheStoreAtItsInterface) {
  st::fake::FakeConfigStore fake;
  using Op = st::fake::FakeConfigStore::Op;
  EXPECT_FALSE(*fake.policy_key_exists(PolicyHive::Machine, PolicyTarget::ClaudeDesktop));
  ASSERT_TRUE(
      fake.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {{"a", str("1")}, {"b", flag(true)}}));
  // The second write changes a and leaves b alone, as the real store does.
  ASSERT_TRUE(fake.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {{"a", str("2")}}));
  EXPECT_EQ(fake.document(PolicyHive::Machine), (st::PolicyDocument{{"a", str("2")}, {"b", flag(true)}}));
  EXPECT_TRUE(*vf::holds_values(fake, PolicyHive::Machine, {{"a", str("2")}}));
  EXPECT_EQ(*fake.delete_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {"a", "zz"}), 1u);
  // Two writes and one delete that removed something make 3; the delete counts as a write because
  // it changes the document.
  EXPECT_EQ(fake.writes(), 3u);

  // The target is refused even when there are no values to write.
  EXPECT_TRUE(fake.write_policy_values(PolicyHive::User, PolicyTarget::BridgeSigningTrust, {})
                  .error()
                  .is<ConfigStoreError::Unsupported>());
  fake.set_user_path_available(false);
  EXPECT_TRUE(fake.read_policy_document(PolicyHive::User, PolicyTarget::ClaudeDesktop, {})
                  .error()
                  .is<ConfigStoreError::NoUserPolicyPath>());

  // The failure is set for the next write and used up by it: the first call below is refused and
  // the same call after it succeeds.
  fake.fail_next(Op::Write, ConfigStoreError::AccessDenied{"/x"});
  EXPECT_TRUE(fake.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {})
                  .error()
                  .is<ConfigStoreError::AccessDenied>());
  EXPECT_TRUE(fake.write_policy_values(PolicyHive::Machine, PolicyTarget::ClaudeDesktop, {}));

  // Managed values and bridge policy are set directly here and are not derived from the documents
  // written above. As with the real store, the unknown name n is missing from the result.
  fake.set_managed_value("k", "v");
  fake.set_bridge_policy("manifestTrust", "{}");
  EXPECT_EQ(fake.read_managed_policy_keys({"k", "n"})->values, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(*fake.read_bridge_policy("manifestTrust"), std::optional<std::string>("{}"));
}
