// The typed model of a plugin's "hooks/hooks.json".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltranquist_bridge/host_sync/hooks_schema.hpp>

namespace hk = veltranquist_bridge::host_sync::hooks_schema;

namespace {

// The events are inserted with Stop first, yet the expected text has PreToolUse first, so the
// order of output doesn't depend on the order of insertion. Headers behave alike: "x-b" is given
// first but "Authorization" is written first, as uppercase bytes sort before lowercase ones.
TEST(HooksFile, WritesInAFixedByteStableOrder) {
  hk::HooksFile f;
  // An empty optional leaves its key out of the text instead of writing null, which is why neither
  // a null nor an extra key appears in the expected http entry.
  hk::HttpHook http{"https://gw.example/api/public/hooks/p",
                    {{"x-b", "2"}, {"Authorization", "Bearer t"}},
                    {"HOME"},
                    30,
                    std::nullopt,
                    "Stop"};
  // The values are positional: command, timeout, async, event. The empty timeout leaves no
  // "timeout" key, while the hook in PreToolUse below has the reverse, a timeout of 5 and no
  // "async".
  hk::CommandHook command{"./run.sh", std::nullopt, true, "Stop"};
  f.hooks["Stop"] = {hk::HookMatcher{"*", {hk::HookEntry{command}, hk::HookEntry{http}}}};
  f.hooks["PreToolUse"] = {
      hk::HookMatcher{"Bash", {hk::HookEntry{hk::CommandHook{"x", 5, std::nullopt, "PreToolUse"}}}}};
  EXPECT_EQ(hk::write(f), R"({
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "x",
            "timeout": 5,
            "event": "PreToolUse"
          }
        ]
      }
    ],
    "Stop": [
      {
        "matcher": "*",
        "hooks": [
          {
            "type": "command",
            "command": "./run.sh",
            "async": true,
            "event": "Stop"
          },
          {
            "type": "http",
            "url": "https://gw.example/api/public/hooks/p",
            "headers": {
              "Authorization": "Bearer t",
              "x-b": "2"
            },
            "allowedEnvVars": [
              "HOME"
            ],
            "timeout": 30,
            "event": "Stop"
          }
        ]
      }
    ]
  }
})");
  // The round trip is compared as values and then as text, so a field lost on reading and a layout
  // that changes on rewriting would each be caught.
  auto back = hk::read(hk::write(f));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
  EXPECT_EQ(hk::write(*back), hk::write(f));
}

TEST(HooksFile, ReadsLenientlyWhereTheHostsDo) {
  auto empty = hk::read(R"({"hooks": {}})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(hk::write(*empty), "{\n  \"hooks\": {}\n}");

  // "type" anywhere in the entry; unknown keys at every level are dropped; null is absence.
  auto extra = hk::read(R"({"version": 2, "hooks": {"Stop": [{"matcher": "*", "note": 1, "hooks": [
      {"command": "c", "event": "Stop", "description": "d", "timeout": null, "type": "command"}]}]}})");
  ASSERT_TRUE(extra) << extra.error().message();
  const auto& entry = std::get<hk::CommandHook>(extra->hooks.at("Stop")[0].hooks[0].value);
  EXPECT_EQ(entry.timeout, std::nullopt);
  // Unknown keys are accepted but not kept, so reading a file and writing it back through this
  // model removes them.
  EXPECT_EQ(hk::write(*extra).find("description"), std::string::npos);
  EXPECT_EQ(hk::write(*extra).find("note"), std::string::npos);
}

TEST(HooksFile, RefusesWholeDocumentsThatBreakTheSchema) {
  // Each entry is spliced into the same frame, so a refusal comes from the entry alone, and one
  // bad entry is enough to refuse the whole document.
  const std::string head = R"({"hooks": {"Stop": [{"matcher": "*", "hooks": [)";
  const std::string tail = "]}]}}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http without headers", R"({"type": "http", "url": "u", "allowedEnvVars": [], "timeout": 1})"},
      {"http without timeout", R"({"type": "http", "url": "u", "headers": {}, "allowedEnvVars": []})"},
      {"command without event", R"({"type": "command", "command": "c"})"},
      {"negative timeout", R"({"type": "command", "command": "c", "event": "e", "timeout": -1})"},
      {"timeout over 32 bits", R"({"type": "command", "command": "c", "event": "e", "timeout": 4294967296})"},
      {"no type", R"({"command": "c", "event": "e"})"},
      {"unknown type", R"({"type": "Command", "command": "c", "event": "e"})"},
      {"type twice", R"({"type": "command", "type": "command", "command": "c", "event": "e"})"},
      {"field twice", R"({"type": "command", "command": "c", "command": "d", "event": "e"})"},
  };
  for (const auto& [name, entry] : cases) EXPECT_FALSE(hk::read(head + entry + tail)) << name;
  // These two break the schema above the entry: the first lacks the outer "hooks" object, the
  // second a "matcher".
  EXPECT_FALSE(hk::read(R"({"Stop": []})"));
  EXPECT_FALSE(hk::read(R"({"hooks": {"Stop": [{"hooks": []}]}})"));
  // The largest accepted timeout is 4294967295, one below the refused 4294967296. This success
  // also shows that the frame itself is valid, so the refusals above can't be blamed on it.
  EXPECT_TRUE(hk::read(head + R"({"type": "command", "command": "c", "event": "e", "timeout": 4294967295})" + tail));
}

}  // namespace
