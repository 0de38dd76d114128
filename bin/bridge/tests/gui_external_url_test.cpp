// The gate for addresses opened in the browser, and the removal guide.
#include <gtest/gtest.h>

#include <veltranquist_bridge/gui/command/removal.hpp>
#include <veltranquist_bridge/wire/external_url.hpp>

namespace vb = veltranquist_bridge;
using vb::wire::external_url::ExternalUrl;
using vb::wire::external_url::ExternalUrlRejected;

namespace {

TEST(GuiExternalUrl, AcceptsSecureAndLoopbackAddressesUnchanged) {
  for (const std::string text : {
           "https://docs.example.com/guide",
           "https://docs.example.com/a path/with spaces",
           "HTTPS://Docs.Example.com/",
           "https://[2001:db8::1]/x",
           "http://localhost:5173/",
           "http://LOCALHOST/",
           "http://127.0.0.1/",
           "http://127.200.3.4:8080/x",
           "http://[::1]:9000/",
           "http://0x7f.1/",
       }) {
    auto url = ExternalUrl::parse(text);
    ASSERT_TRUE(url) << text << ": " << url.error().message();
    EXPECT_EQ(url->as_str(), text) << "what is opened is exactly the text given";
  }
}

TEST(GuiExternalUrl, Refusals) {
  // There are three kinds of refusal: a readable address with a scheme or host that is not
  // allowed, text that is no address, and control characters. The last message leaves the address
  // out, so the characters are not repeated in it. The hosts localhostx and localhost.evil.example
  // show that localhost must be the whole host name.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"http://192.168.1.10/", "refusing to open non-https url: http://192.168.1.10/"},
      {"http://example.com/", "refusing to open non-https url: http://example.com/"},
      {"http://0.0.0.0/", "refusing to open non-https url: http://0.0.0.0/"},
      {"http://localhost.evil.example/", "refusing to open non-https url: http://localhost.evil.example/"},
      {"http://localhostx/", "refusing to open non-https url: http://localhostx/"},
      {"ftp://files.example/", "refusing to open non-https url: ftp://files.example/"},
      {"file:///etc/passwd", "refusing to open non-https url: file:///etc/passwd"},
      {"mailto:a@example.com", "refusing to open non-https url: mailto:a@example.com"},
      {"javascript:alert(1)", "refusing to open non-https url: javascript:alert(1)"},
      {"three plain words", "refusing to open unparseable url: three plain words"},
      {"https://", "refusing to open unparseable url: https://"},
      {"https://exa mple.com/", "refusing to open unparseable url: https://exa mple.com/"},
      {"https://docs.example/\a", "refusing to open url with control characters"},
      {"https://docs.example/\n", "refusing to open url with control characters"},
      {"https://docs.example/\x7f", "refusing to open url with control characters"},
      {"https://docs.example/\xc2\x85", "refusing to open url with control characters"},
  };
  for (const auto& c : cases) {
    auto url = ExternalUrl::parse(c.text);
    // Stops the test if the address was accepted, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().message(), c.message);
  }
}

TEST(GuiRemovalMethod, ByPlatformAndPath) {
  namespace removal = vb::gui::command::removal;
  // The platform is passed as text, so each branch runs on whatever machine builds the tests. On
  // macOS the path has to end in .app; a path inside the bundle counts as standalone.
  EXPECT_EQ(removal::method("/Applications/Quenvar Bridge.app", "macos"), "macos");
  EXPECT_EQ(removal::method("/usr/local/bin/quenvar-bridge", "macos"), "standalone");
  EXPECT_EQ(removal::method("/Applications/Quenvar Bridge.app/Contents", "macos"), "standalone");
  // The scoop folders are recognised whatever their letter case, and only for Windows: the Linux
  // path below holds both scoop/apps and an .app ending and is still standalone.
  EXPECT_EQ(removal::method(R"(C:\Users\Ann\Scoop\Apps\Bridge\current\bridge.exe)", "windows"), "scoop");
  EXPECT_EQ(removal::method(R"(C:\Program Files\Bridge\bridge.exe)", "windows"), "standalone");
  EXPECT_EQ(removal::method("/home/ann/scoop/apps/bridge/x.app", "linux"), "standalone");
}

}  // namespace
