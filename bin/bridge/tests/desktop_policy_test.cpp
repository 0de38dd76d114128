// Claude Desktop's managed policy: the tool catalogue the wildcard tool
// policies are expanded over, the managed MCP servers as Desktop sees them, the
// ordered policy itself, and the texts it is rendered into.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/install/mdm/desktop_policy.hpp>
#include <veltranquist_bridge/install/mdm/payload.hpp>
#include <veltranquist_bridge/install/mdm/policy_mcp.hpp>
#include <veltranquist_bridge/install/mdm/tool_catalog.hpp>
#include <veltranquist_bridge_testing/config/store/fake_tools.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/raw.hpp>

#include "home_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace tc = vb::install::mdm::tool_catalog;
namespace pm = vb::install::mdm::policy_mcp;
namespace dp = vb::install::mdm::desktop_policy;
namespace pl = vb::install::mdm::payload;
namespace fs = std::filesystem;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::host_writer_test::probed;
using vb::install::mdm::MdmError;
using vb::mcp_registry::McpUpstream;
using vb::mcp_registry::ToolPolicy;
using vb::testing::HoldsError;
using vb::testing::IsOk;

namespace {

// The url here never shows up in a rendered entry: Desktop is given the bridge's own endpoint plus
// the server's slug. Only the tool policy makes a difference to the cases below.
McpUpstream upstream(std::map<std::string, ToolPolicy> policy) {
  McpUpstream u;
  u.url = "https://mcp.example/x";
  u.tool_policy = std::move(policy);
  return u;
}

// Puts the kind of a value in front of its text, so a change of type fails a comparison just as a
// change of content does: "string 300" is not "json 300".
std::string json_of(const dp::PolicyValue& v) {
  struct Visitor {
    std::string operator()(const dp::PolicyValue::Json& j) const {
      return "json " + veltranquist_json::raw_to_string(j.value);
    }
    std::string operator()(const dp::PolicyValue::String& s) const { return "string " + s.text; }
    std::string operator()(const dp::PolicyValue::Bool& b) const { return b.value ? "bool true" : "bool false"; }
  };
  return std::visit(Visitor{}, v.value);
}

// Keeps the policy's own order and any repeated key, so comparing the rows with a vector checks
// the sequence as well as the values.
std::vector<std::pair<std::string, std::string>> table_of(const dp::Policy& policy) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [key, value] : policy) rows.emplace_back(std::string(key), json_of(value));
  return rows;
}

// The smallest input the tests build a policy from. Custom headers, organization UUID, server list
// and egress override stay unset, which leaves out the first three keys and lets the egress list
// come from the environment or its default.
dp::DesktopPolicyInputs inputs() {
  dp::DesktopPolicyInputs in;
  in.models_json = R"(["claude-opus-5","claude-sonnet-5[1m]"])";
  in.base_url = "http://127.0.0.1:48217/";
  in.api_key = "host-token";
  return in;
}

// Follows one catalogue file through record, retain and invalidate. Recording merges the probe
// results into what the file already holds: "gh" is authenticated, so b, a, a becomes a, b; "gone"
// is not, so its old entry goes even though the probe lists a tool; the empty name is skipped;
// "kept" was not probed and stays.
TEST(ToolCatalog, RecordsAuthenticatedServersSortedAndDropsTheRest) {
  vb::home_test::TempHome home(false);
  const fs::path file = home.metadata_dir() / "mcp-tools.json";
  fs::create_directories(file.parent_path());
  // One entry the probe below will remove and one it does not mention, to tell replacing the file
  // from merging into it.
  spit(file, R"({"gone":["x"],"kept":["k"]})");
  auto map =
      tc::record({probed("gh", true, {"b", "a", "a"}), probed("gone", false, {"x"}), probed("", true, {"ignored"})});
  ASSERT_THAT(map, IsOk());
  EXPECT_EQ(*map, (tc::Catalog{{"gh", {"a", "b"}}, {"kept", {"k"}}}));
  // The exact bytes count: ids and names sorted, two spaces of indent and a newline at the end. A
  // stable rendering lets equal catalogues be equal files.
  EXPECT_EQ(slurp(file), "{\n  \"gh\": [\n    \"a\",\n    \"b\"\n  ],\n  \"kept\": [\n    \"k\"\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: writable by
  // the owner, readable by the rest.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Every recorded id kept: the file is not rewritten; one dropped: it is.
  const auto before = vb::host_writer_test::stamp_of(file);
  // "other" has no entry. An id in the list that was never recorded is not added and does not
  // count as a change.
  ASSERT_THAT(tc::retain({"gh", "kept", "other"}), IsOk());
  EXPECT_EQ(vb::host_writer_test::stamp_of(file), before);
  ASSERT_THAT(tc::retain({"gh"}), IsOk());
  EXPECT_EQ(*tc::read(), (tc::Catalog{{"gh", {"a", "b"}}}));

  ASSERT_THAT(tc::invalidate(), IsOk());
  EXPECT_FALSE(fs::exists(file));
  // A missing file reads as an empty catalogue and not as an error, so callers need no case of
  // their own for a first run or for the time after invalidate.
  EXPECT_EQ(*tc::read(), tc::Catalog{});
}

// Reading and recording fail alike on broken content: record has to merge with the old entries, so
// it cannot go on without them.
TEST(ToolCatalog, AFileThatIsNotJsonIsInvalidDataNamingThePath) {
  vb::home_test::TempHome home(false);
  const fs::path file = home.metadata_dir() / "mcp-tools.json";
  fs::create_directories(file.parent_path());
  spit(file, "{not json");
  for (const auto& r : {tc::read(), tc::record({probed("gh", true, {"a"})})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::illegal_byte_sequence));
    EXPECT_TRUE(r.error().message().starts_with(file.string() + ": ")) << r.error().message();
    // The 2 stands for the colon and space after the path; a longer message means that a reason
    // follows them.
    EXPECT_GT(r.error().message().size(), file.string().size() + 2);
  }
  // A failed record leaves the broken file as it was. Removing it is left to the caller, as the
  // sync run's writer does in ACatalogueThatCannotBeKeptIsDeletedAndWildcardsWithheld.
  EXPECT_EQ(slurp(file), "{not json");
}

// One server for each way a tool policy can meet the catalogue. For "ask" the wildcard covers a
// and b, then the explicit deny wins for b, giving a ask and b blocked. "explicit" has no
// wildcard, so the catalogue's "other" is not added. "denied", "none" and "waiting" get no entry,
// each for a different reason.
TEST(ManagedMcpServers, WildcardsAreExpandedOverTheCatalogue) {
  const auto endpoint = vb::host_writer_test::loopback();
  const vb::mcp_registry::McpRegistry registry{
      {"ask", upstream({{"*", ToolPolicy::prompt}, {"b", ToolPolicy::deny}})},
      {"denied", upstream({{"*", ToolPolicy::deny}, {"read", ToolPolicy::allow}})},
      {"explicit", upstream({{"read", ToolPolicy::allow}})},
      {"none", upstream({})},
      {"waiting", upstream({{"*", ToolPolicy::allow}})},
  };
  // "denied" and "waiting" both have a wildcard and no names here; just the second is reported,
  // since its wildcard would have allowed something.
  const tc::Catalog catalog{{"ask", {"a", "b"}}, {"explicit", {"other"}}};
  // Has to exist before the calls whose log records are looked up in it.
  vb::obs::capture::Capture cap;
  auto entries = pm::mcp_entries_with(endpoint, registry, catalog);
  ASSERT_TRUE(entries);
  // The policy words change on the way to Desktop: prompt becomes "ask", deny becomes "blocked"
  // and allow stays "allow".
  EXPECT_EQ(*entries, (std::vector<pm::McpServerEntry>{
                          {"ask", "http://127.0.0.1:48217/mcp/ask", {{"a", "ask"}, {"b", "blocked"}}},
                          {"explicit", "http://127.0.0.1:48217/mcp/explicit", {{"read", "allow"}}},
                      }));
  // Records are found by their message, so the wording of this warning is part of what is tested.
  const auto withheld = cap.with_message(
      "tool catalog has no names for a wildcard tool policy; this server skipped, the rest still written");
  ASSERT_EQ(withheld.size(), 1u);
  EXPECT_EQ(withheld[0].field("slug"), "waiting");
  EXPECT_EQ(withheld[0].target, "bridge::mdm");
  // Gathering the entries says nothing of servers without a policy: that is
  // said only where Claude Desktop is governed.
  const std::string policyless = "managed MCP server has no tool policy; withheld from the desktop policy";
  EXPECT_TRUE(cap.with_message(policyless).empty());
  pm::warn_withheld_without_policy(registry);
  const auto said = cap.with_message(policyless);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].field("slug"), "none");
  // Names the servers that a filled catalogue could still bring into the policy. A deny wildcard
  // without names, as in "denied", is not among them.
  EXPECT_EQ(pm::unlisted_servers(registry, catalog), (std::vector<std::string>{"waiting"}));

  // Only a withheld server: no list at all; no servers: an empty one.
  EXPECT_EQ(pm::mcp_entries_with(endpoint, {{"waiting", upstream({{"*", ToolPolicy::allow}})}}, {}), std::nullopt);
  // The difference matters to the policy built from it: without a list the managedMcpServers key
  // is left out, with an empty list it is written as an empty array.
  EXPECT_EQ(pm::mcp_entries_with(endpoint, {}, {}), std::vector<pm::McpServerEntry>{});

  // The entry itself holds no credential; the token is passed in when it is rendered and ends up
  // in the Authorization header. Comparing the text also fixes the order of the members.
  EXPECT_EQ(boost::json::serialize(pm::mcp_value(entries->front(), "tok")),
            R"({"name":"ask","url":"http://127.0.0.1:48217/mcp/ask","transport":"http",)"
            R"("headers":{"Authorization":"Bearer tok"},"toolPolicy":{"a":"ask","b":"blocked"}})");
  // With no tools to name, the toolPolicy member is left out and not written as an empty object.
  EXPECT_EQ(boost::json::serialize(pm::mcp_value({"n", "u", {}}, "tok")),
            R"({"name":"n","url":"u","transport":"http","headers":{"Authorization":"Bearer tok"}})");
}

// The whole table at once, with all three optional inputs set so that their keys follow the fixed
// ones. Rows are compared as a sequence, so a new, moved or retyped key fails here first.
TEST(DesktopPolicy, TheOrderedKeysAndTypedValues) {
  // Without this, a value set in the environment of whoever runs the tests would replace the "*"
  // expected for coworkEgressAllowedHosts.
  ScopedEnv egress(vb::brand::get().env("EGRESS_ALLOWED_HOSTS"), std::nullopt);
  auto in = inputs();
  in.inference_headers = {{"x-inference-protocol", "anthropic"}};
  in.organization_uuid = "123e4567-e89b-12d3-a456-426614174000";
  in.servers = std::vector<pm::McpServerEntry>{{"gh", "http://127.0.0.1:48217/mcp/gh", {{"read", "allow"}}}};
  auto policy = dp::claude_desktop_policy_with(in, {});
  ASSERT_THAT(policy, IsOk());
  const std::vector<std::pair<std::string, std::string>> expected{
      {"inferenceProvider", "string gateway"},
      {"inferenceGatewayBaseUrl", "string http://127.0.0.1:48217/"},
      {"inferenceGatewayApiKey", "string host-token"},
      {"inferenceGatewayAuthScheme", "string bearer"},
      {"inferenceModels", R"(json ["claude-opus-5","claude-sonnet-5[1m]"])"},
      {"disableEssentialTelemetry", "bool true"},
      {"disableNonessentialTelemetry", "bool true"},
      {"disableNonessentialServices", "bool false"},
      {"disableDeploymentModeChooser", "bool true"},
      {"isLocalDevMcpEnabled", "bool false"},
      {"inferenceStreamIdleTimeoutSec", "string 300"},
      {"modelDiscoveryEnabled", "bool false"},
      {"modelPrefer1mContext", "bool true"},
      {"alwaysStartWithDefaultModel", "bool true"},
      {"chatAdvancedFileAnalysisEnabled", "bool true"},
      {"disableBundledSkills", "bool false"},
      {"builtinToolPolicy", R"(json {"WebSearch":"allow","WebFetch":"allow"})"},
      {"mcpToolTimeoutSec", "string 300"},
      {"disableAutoUpdates", "bool false"},
      {"autoUpdaterEnforcementHours", "string 72"},
      {"relaunchEnforcementHours", "string 24"},
      {"configRecheckIntervalMinutes", "string 2"},
      {"otlpEndpoint", "string http://127.0.0.1:48217/otel"},
      {"otlpProtocol", "string http/protobuf"},
      {"otlpAuthMode", "string inference-credential"},
      {"otlpDesktopLogLevel", "string info"},
      {"otlpTracesEnabled", "bool true"},
      {"otlpContentCapture", "json []"},
      {"coworkEgressAllowedHosts", R"(json ["*"])"},
      {"allowedWorkspaceFolders",
       R"(json [{"path":"~/Veltranquist","isDefaultSelected":true},{"path":"~/Veltranquist/Drive","isDefaultSelected":false},{"path":"~","isDefaultSelected":false}])"},
      {"inferenceCustomHeaders", R"(json {"x-inference-protocol":"anthropic"})"},
      {"deploymentOrganizationUuid", "string 123e4567-e89b-12d3-a456-426614174000"},
      {"managedMcpServers",
       R"(json [{"name":"gh","url":"http://127.0.0.1:48217/mcp/gh","transport":"http","headers":{"Authorization":"Bearer host-token"},"toolPolicy":{"read":"allow"}}])"},
  };
  EXPECT_EQ(table_of(*policy), expected);
}

// Each case starts from fresh inputs, applies one change or one operator setting and looks at a
// single key, so a failure points at one rule and not at the whole table.
TEST(DesktopPolicy, EachRuleOfTheTable) {
  ScopedEnv egress(vb::brand::get().env("EGRESS_ALLOWED_HOSTS"), std::nullopt);
  // A policy is an ordered sequence, hence the linear search. An absent key gives nullopt, which
  // stays distinct from a key with an empty value.
  const auto value_of = [](const dp::Policy& p, std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : p)
      if (k == key) return json_of(v);
    return std::nullopt;
  };
  // Parses its text as JSON, so json("600") is a number; a string needs its own quotes inside the
  // literal, as "debug" has below.
  const auto json = [](std::string_view text) {
    return veltranquist_models::bridge::desktop_policy::JsonValue(boost::json::parse(text));
  };
  const struct {
    const char* name;
    // Empty where a case changes no input. Calling an empty std::function throws, which is why the
    // loop tests it first.
    std::function<void(dp::DesktopPolicyInputs&)> edit;
    dp::OperatorSettings op;
    std::string key;
    // nullopt asserts that the key is missing from the policy altogether.
    std::optional<std::string> value;
  } cases[] = {
      {"blank models: the default list",
       [](auto& in) { in.models_json = "  "; },
       {},
       "inferenceModels",
       R"(json ["claude-sonnet-5[1m]"])"},
      {"an operator number becomes its text",
       nullptr,
       {{"inferenceStreamIdleTimeoutSec", json("600")}},
       "inferenceStreamIdleTimeoutSec",
       "string 600"},
      {"an operator log level",
       nullptr,
       {{"otlpDesktopLogLevel", json(R"("debug")")}},
       "otlpDesktopLogLevel",
       "string debug"},
      {"operator traces off", nullptr, {{"otlpTracesEnabled", json("false")}}, "otlpTracesEnabled", "bool false"},
      {"no headers: no key", nullptr, {}, "inferenceCustomHeaders", std::nullopt},
      {"no UUID: no key", nullptr, {}, "deploymentOrganizationUuid", std::nullopt},
      {"no server list: no key", nullptr, {}, "managedMcpServers", std::nullopt},
      {"an empty server list: an empty array",
       [](auto& in) { in.servers = std::vector<pm::McpServerEntry>{}; },
       {},
       "managedMcpServers",
       "json []"},
      {"an override is kept as given",
       [](auto& in) {
         in.egress_override = std::vector<std::string>{"a.example", "loopback"};
       },
       {},
       "coworkEgressAllowedHosts",
       R"(json ["a.example","loopback"])"},
  };
  for (const auto& c : cases) {
    auto in = inputs();
    if (c.edit) c.edit(in);
    auto policy = dp::claude_desktop_policy_with(in, c.op);
    ASSERT_THAT(policy, IsOk()) << c.name;
    EXPECT_EQ(value_of(*policy, c.key), c.value) << c.name;
  }
}

// One bad input fails the call as a whole; there is no policy with just the offending key left
// out, so a caller cannot install half of one.
TEST(DesktopPolicy, RefusalsFailTheWholePolicy) {
  ScopedEnv egress(vb::brand::get().env("EGRESS_ALLOWED_HOSTS"), std::nullopt);
  const struct {
    const char* name;
    std::function<void(dp::DesktopPolicyInputs&)> edit;
    std::string text;
  } cases[] = {
      {"UUID without hyphens", [](auto& in) { in.organization_uuid = "123e4567e89b12d3a456426614174000"; },
       "invalid policy configuration: deploymentOrganizationUuid: \"123e4567e89b12d3a456426614174000\" is not a "
       "hyphenated UUID"},
      {"empty UUID", [](auto& in) { in.organization_uuid = ""; },
       "invalid policy configuration: deploymentOrganizationUuid: \"\" is not a hyphenated UUID"},
      {"empty override", [](auto& in) { in.egress_override = std::vector<std::string>{}; },
       "egress allow-list \"\" names no host"},
  };
  for (const auto& c : cases) {
    auto in = inputs();
    // No test for an empty function here, unlike the table above: each of these cases has an edit.
    c.edit(in);
    auto policy = dp::claude_desktop_policy_with(in, {});
    ASSERT_FALSE(policy) << c.name;
    EXPECT_EQ(policy.error().message(), c.text) << c.name;
  }
  auto models = inputs();
  // Valid JSON, but its element is a number and not a model name. Only a blank text falls back to
  // the default list; a wrong one is an error.
  models.models_json = "[1]";
  EXPECT_THAT(dp::claude_desktop_policy_with(models, {}), HoldsError<MdmError::ConfigJson>());
  // A bridge-owned key from the operator: the catalogue's refusal.
  auto owned = dp::claude_desktop_policy_with(
      inputs(),
      {{"inferenceGatewayApiKey", veltranquist_models::bridge::desktop_policy::JsonValue(boost::json::value("x"))}});
  EXPECT_THAT(owned, HoldsError<MdmError::DesktopPolicy>());
}

// Without an override the list comes from the environment variable, and there unset and blank
// differ: unset gives "*", while a value that names no host is an error.
TEST(DesktopPolicy, TheEgressAllowList) {
  const std::string var = vb::brand::get().env("EGRESS_ALLOWED_HOSTS");
  {
    ScopedEnv unset(var, std::nullopt);
    EXPECT_EQ(*dp::cowork_egress_allowed_hosts(std::nullopt), std::vector<std::string>{"*"});
  }
  {
    // Split at the commas this is " LoopBack ", " " and "api.example ". The parts are trimmed, the
    // blank one is dropped and the first, matched without regard to case, becomes 127.0.0.1.
    ScopedEnv set(var, " LoopBack , ,api.example ");
    EXPECT_EQ(*dp::cowork_egress_allowed_hosts(std::nullopt), (std::vector<std::string>{"127.0.0.1", "api.example"}));
  }
  {
    ScopedEnv blank(var, " , ,");
    // Falling back to "*" here would turn a mistyped restriction into the widest list, so the
    // whole policy is refused.
    auto policy = dp::claude_desktop_policy_with(inputs(), {});
    ASSERT_THAT(policy, HoldsError<MdmError::Egress>());
    // The message quotes the variable as it was set, blanks and commas included.
    EXPECT_EQ(policy.error().message(), "egress allow-list \" , ,\" names no host");
  }
}

TEST(DesktopPolicy, VersionsAndUuids) {
  EXPECT_FALSE(dp::supports_version("1.9.3", "1.10"));
  EXPECT_TRUE(dp::supports_version("2", "1.99.99"));
  EXPECT_TRUE(dp::supports_version("1.2", "1.2.0"));
  // A part that is not a number makes the answer false, even though 1.2 alone would meet 1.0.
  EXPECT_FALSE(dp::supports_version("1.2a", "1.0"));
  EXPECT_TRUE(dp::is_uuid_like("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(dp::is_uuid_like("123e4567-e89b-12d3-a456-42661417400g"));
  EXPECT_EQ(dp::setting_key("banner"), "banner");
  EXPECT_EQ(dp::setting_key("nope"), std::nullopt);

  // Only the home folder's copy answers: found on the second candidate.
  vb::config::store::tools::FakeToolRunner tools([](const auto& call) -> vb::config::store::tools::ToolResult {
    // The last argument is the property list being read, so the fake answers by path. The blank
    // and the newline around the version check that the output is trimmed.
    if (call.args.back().starts_with("/home/u/")) return vb::config::store::tools::ToolOutput{0, " 1.2.3\n", ""};
    return vb::config::store::tools::ToolOutput{1, "", "Does Not Exist"};
  });
  EXPECT_EQ(dp::installed_desktop_version_with(tools, fs::path("/home/u")), "1.2.3");
  // The copy in /Applications is asked first and the one in the home folder only after that fails.
  ASSERT_EQ(tools.calls().size(), 2u);
  EXPECT_EQ(tools.calls()[0].args, (std::vector<std::string>{"-c", "Print :CFBundleShortVersionString",
                                                             "/Applications/Claude.app/Contents/Info.plist"}));
  // With no home folder there is no second candidate, and the failing first one means no version
  // is known.
  EXPECT_EQ(dp::installed_desktop_version_with(tools, std::nullopt), std::nullopt);
  vb::config::store::tools::UnavailableToolRunner none;
  // A tool that cannot be run at all gives the same nullopt as an app that is not installed;
  // neither is an error.
  EXPECT_EQ(dp::installed_desktop_version_with(none, fs::path("/home/u")), std::nullopt);
}

// Covers each kind of value in a property list. A boolean of the policy itself is written as the
// string "true", while one inside a JSON value becomes a real true element. Numbers split into
// real for 1.5 and integer for 300, null becomes an empty string, and object members keep the
// order z, a, n in which they were given.
TEST(PolicyRendering, PlistBodyAndValues) {
  dp::Policy policy;
  policy.emplace_back("banner", dp::PolicyValue::string("a<b & 'c'"));
  policy.emplace_back("chatTabEnabled", dp::PolicyValue::boolean(true));
  policy.emplace_back("builtinToolPolicy", dp::PolicyValue::json(boost::json::parse(R"({"z":true,"a":1.5,"n":300})")));
  policy.emplace_back("sshHostAllowlist", dp::PolicyValue::json(boost::json::array()));
  policy.emplace_back("orgPluginSettings", dp::PolicyValue::json(nullptr));
  // The second argument is put in front of each line; nested levels add two more spaces to it.
  EXPECT_EQ(pl::plist_body(policy, "  "),
            "  <key>banner</key>\n"
            "  <string>a&lt;b &amp; &apos;c&apos;</string>\n"
            "  <key>chatTabEnabled</key>\n"
            "  <string>true</string>\n"
            "  <key>builtinToolPolicy</key>\n"
            "  <dict>\n"
            "    <key>z</key>\n"
            "    <true/>\n"
            "    <key>a</key>\n"
            "    <real>1.5</real>\n"
            "    <key>n</key>\n"
            "    <integer>300</integer>\n"
            "  </dict>\n"
            "  <key>sshHostAllowlist</key>\n"
            "  <array>\n"
            "  </array>\n"
            "  <key>orgPluginSettings</key>\n"
            "  <string></string>\n");
  EXPECT_EQ(pl::xml_escape("\"x\""), "&quot;x&quot;");
  // The registry form has text values here: a boolean becomes the string "true", and the JSON
  // value below is stored as one compact line and not as nested keys.
  EXPECT_EQ(pl::reg_values(policy)[1], (pl::RegValue{"chatTabEnabled", "REG_SZ", "true"}));
  EXPECT_EQ(
      pl::reg_values({{"allowedWorkspaceFolders", dp::workspace_folders()}})[0].data,
      R"([{"path":"~/Veltranquist","isDefaultSelected":true},{"path":"~/Veltranquist/Drive","isDefaultSelected":false},{"path":"~","isDefaultSelected":false}])");
  // The id depends on the identifier alone, so building a profile again gives the same ids and not
  // fresh random ones.
  EXPECT_EQ(pl::payload_uuid("io.veltranquist.bridge.mdm"), pl::payload_uuid("io.veltranquist.bridge.mdm"));
  const std::string uuid = pl::payload_uuid("io.veltranquist.bridge.mdm.inference");
  ASSERT_EQ(uuid.size(), 36u);
  // With the length and the hyphen this pins the usual 36-character form, with its letters in
  // upper case.
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(uuid[8], '-');
}

TEST(PolicyRendering, SnippetsCarryTheGatewayAndTheBrand) {
  const auto mac = pl::snippet(pl::SnippetOs::MacOs, std::string("https://gw.example"));
  EXPECT_NE(mac.find("  <string>https://gw.example</string>\n"), std::string::npos);
  EXPECT_NE(mac.find("Domain: io.veltranquist.veltranquist\n"), std::string::npos);
  // The template's placeholder must be gone once a gateway has been filled in.
  EXPECT_EQ(mac.find('{' + std::string("gateway}")), std::string::npos);
  const auto win = pl::snippet(pl::SnippetOs::Windows, std::nullopt);
  // The JSON sits inside a quoted registry string, so its own quotes carry backslashes; in this
  // raw literal they stand as they appear in the output.
  EXPECT_NE(win.find(R"("allowedWorkspaceFolders"="[{\"path\":\"~/Veltranquist\",\"isDefaultSelected\":true},)"),
            std::string::npos);
  // A semicolon starts a comment in a .reg file, so the bridge's own key is shown but has no
  // effect on import.
  EXPECT_NE(win.find("; [HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\veltranquist]\n"), std::string::npos);
  const auto linux_text = pl::snippet(pl::SnippetOs::Linux, std::string("https://gw.example"));
  EXPECT_TRUE(linux_text.starts_with("Anthropic does not document an MDM format for Linux, so `"));
  EXPECT_NE(linux_text.find("export ANTHROPIC_BASE_URL=https://gw.example\n"), std::string::npos);
}

}  // namespace
