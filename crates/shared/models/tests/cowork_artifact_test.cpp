/*
 * Checks the two JSON records made from one manifest artifact entry: the library record, which
 * carries the content, and the bundle record, which does not. Both are built with `from` and
 * compared as exact text, so key names and key order are part of what is tested. Bundle records
 * are then gathered in a manifest, which is written, read back and compared, and the last test
 * lists the manifest texts that must be refused and two unusual ones that are accepted.
 */
#include <gtest/gtest.h>

#include <veltranquist_json/raw.hpp>
#include <veltranquist_models/bridge/cowork_artifact.hpp>

namespace ca = veltranquist_models::bridge::cowork_artifact;
namespace vj = veltranquist_json;
using veltranquist_identifiers::LibraryArtifactId;
using veltranquist_identifiers::PluginId;

namespace {
using Entry = veltranquist_models::bridge::manifest::entries::ArtifactEntry;
using veltranquist_models::bridge::ids::Sha256Digest;

// The braces fill the entry by position, so these values must follow the order in which
// ArtifactEntry declares its members. Plugins start empty and are added below because each name
// has to pass try_new first.
Entry entry(std::vector<std::string> tools, std::vector<std::string> plugins) {
  Entry e{*LibraryArtifactId::try_new("onboarding"),
          "Onboarding",
          "How we start",
          "3",
          std::move(tools),
          "# Welcome",
          true,
          *Sha256Digest::try_new(std::string(64, 'a')),
          {}};
  for (auto& p : plugins) e.plugins.push_back(*PluginId::try_new(p));
  return e;
}
}  // namespace

TEST(CoworkArtifact, RecordsFromEntry) {
  struct Case {
    std::vector<std::string> tools, plugins;
    std::string library, bundle;
  };
  // An empty tool list is still written as "mcpTools":[], while an empty plugin list leaves its
  // key out. Tools and plugins keep the given order, so zeta stays before alpha. The digest of the
  // entry appears in neither record.
  const Case cases[] = {
      {{},
       {},
       R"({"id":"onboarding","name":"Onboarding","description":"How we start","version":"3","content":"# Welcome",)"
       R"("isStarred":true,"mcpTools":[]})",
       R"({"id":"onboarding","name":"Onboarding","description":"How we start","version":"3","isStarred":true,)"
       R"("mcpTools":[]})"},
      {{"search", "fetch"},
       {"zeta", "alpha"},
       R"({"id":"onboarding","name":"Onboarding","description":"How we start","version":"3","content":"# Welcome",)"
       R"("isStarred":true,"mcpTools":["search","fetch"],"plugins":["zeta","alpha"]})",
       R"({"id":"onboarding","name":"Onboarding","description":"How we start","version":"3","isStarred":true,)"
       R"("mcpTools":["search","fetch"],"plugins":["zeta","alpha"]})"},
  };
  for (const auto& c : cases) {
    auto e = entry(c.tools, c.plugins);
    EXPECT_EQ(vj::to_string(ca::CoworkLibraryArtifactRecord::from(e)), c.library);
    EXPECT_EQ(vj::to_string(ca::CoworkArtifactBundleRecord::from(e)), c.bundle);
    // Going through the raw JSON form must give the same text as writing the record directly.
    EXPECT_EQ(vj::to_string(vj::to_raw(ca::CoworkLibraryArtifactRecord::from(e))), c.library);
  }
}

TEST(CoworkArtifact, PrettyStagedFile) {
  // Covers the layout of the indented form: two spaces a level, an empty list on one line, a
  // filled one with an item on each line.
  EXPECT_EQ(vj::to_string_pretty(ca::CoworkLibraryArtifactRecord::from(entry({}, {"p"}))),
            "{\n"
            "  \"id\": \"onboarding\",\n"
            "  \"name\": \"Onboarding\",\n"
            "  \"description\": \"How we start\",\n"
            "  \"version\": \"3\",\n"
            "  \"content\": \"# Welcome\",\n"
            "  \"isStarred\": true,\n"
            "  \"mcpTools\": [],\n"
            "  \"plugins\": [\n"
            "    \"p\"\n"
            "  ]\n"
            "}");
}

TEST(CoworkArtifact, BundleManifestRoundTrip) {
  ca::CoworkArtifactBundleManifest m;
  m.artifacts.push_back(ca::CoworkArtifactBundleRecord::from(entry({"t"}, {"b", "a"})));
  auto second = entry({}, {});
  // The second record differs in id and star and has no plugins, so the round trip covers both a
  // written and an omitted plugins key.
  second.id = *LibraryArtifactId::try_new("second");
  second.starred = false;
  m.artifacts.push_back(ca::CoworkArtifactBundleRecord::from(second));
  auto back = vj::from_str<ca::CoworkArtifactBundleManifest>(vj::to_string_pretty(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->artifacts[1].plugins.empty());
}

TEST(CoworkArtifact, BundleManifestReadFailures) {
  // The object is left open on purpose: users of this string append further members and the
  // closing brace themselves.
  const std::string ok = R"({"id":"a","name":"n","description":"d","version":"1","isStarred":false,"mcpTools":[])";
  struct Case {
    std::string name, text, message;
  };
  // An empty message means that only the refusal is checked, not its wording.
  const Case cases[] = {
      {"no isStarred", R"({"artifacts":[{"id":"a","name":"n","description":"d","version":"1","mcpTools":[]}]})",
       "missing field `isStarred`"},
      {"no mcpTools", R"({"artifacts":[{"id":"a","name":"n","description":"d","version":"1","isStarred":true}]})",
       "missing field `mcpTools`"},
      {"empty id",
       R"({"artifacts":[{"id":"","name":"n","description":"d","version":"1","isStarred":true,"mcpTools":[]}]})", ""},
      {"blank plugin id", R"({"artifacts":[)" + ok + R"(,"plugins":["  "]}]})", ""},
      {"no artifacts", R"({})", "missing field `artifacts`"},
      {"duplicate", R"({"artifacts":[],"artifacts":[]})", "duplicate field `artifacts`"},
      {"trailing text", R"({"artifacts":[]}x)", ""},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<ca::CoworkArtifactBundleManifest>(c.text);
    ASSERT_FALSE(r) << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.name << ": " << r.error().message();
    }
  }
  // An unknown member is skipped, and a missing plugins key reads as an empty list.
  auto plain = vj::from_str<ca::CoworkArtifactBundleManifest>(R"({"artifacts":[)" + ok + R"(,"extra":1}]})");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->artifacts[0].plugins.empty());
  // Records may also come as arrays with the members by position: the outer array is the manifest,
  // the next its artifacts, the third one record. Its fifth element, true, becomes is_starred, and
  // the plugins at the end may be left out.
  auto array_form = vj::from_str<ca::CoworkArtifactBundleManifest>(R"([[["a","n","d","1",true,["t"]]]])");
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_TRUE(array_form->artifacts[0].is_starred);
}
