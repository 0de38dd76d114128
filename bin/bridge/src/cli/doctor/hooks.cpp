/*
 * Finds hook URLs that still name a port the proxy no longer holds. check_hook_urls runs a chain
 * in which each step feeds the next: owned marketplaces, their hook files, the URLs inside, then
 * the ports that differ from the live one. The steps before the verdict pass over what they cannot
 * read, so a damaged file shortens the list of URLs and does not fail the check.
 */
#include <veltranquist_bridge/cli/doctor/hooks.hpp>

#include <algorithm>
#include <set>
#include <system_error>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/marketplace.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy_probe/probe.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::cli::doctor::hooks {

namespace fs = std::filesystem;
namespace cc = integration::claude_code_cli;

namespace {

// Walks the whole document, so it depends on no particular hook layout: a string under a key named
// `url` is collected at any depth. Values of other types under that key are still searched for
// nested ones.
void collect_urls(const boost::json::value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& [key, value] : *o) {
      if (key == "url" && value.is_string()) out.emplace_back(value.as_string());
      collect_urls(value, out);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) collect_urls(e, out);
  }
}

}  // namespace

std::vector<Path> hook_files(const Path& plugins, const std::vector<std::string>& marketplaces) {
  std::vector<Path> out;
  for (const auto& id : marketplaces) {
    std::error_code ec;
    // A marketplace without a readable `plugins` folder sets `ec` and is passed over; the others
    // are still searched.
    fs::directory_iterator it(cc::layout::marketplace_dir(plugins, id) / "plugins", ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const Path file = it->path() / "hooks" / "hooks.json";
      std::error_code fec;
      // A plugin need not have hooks, so one without this file is simply left out.
      if (fs::is_regular_file(file, fec)) out.push_back(file);
    }
  }
  return out;
}

// Repeated URLs are kept, so the count in the success line is of entries, not of distinct
// addresses.
std::vector<std::string> hook_urls_in(const std::vector<Path>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    auto text = fsutil::read_optional(file);
    if (!text || !*text) continue;
    auto doc = veltranquist_json::parse_raw(**text);
    if (doc) collect_urls(*doc, out);
  }
  return out;
}

// The set removes repeats and sorts: if URLs on ports 9001, 9000 and 9001 are classed as
// OtherPort, the result is 9000, 9001. URLs of any other kind add nothing.
std::vector<std::uint16_t> stale_ports(const std::vector<std::string>& urls, std::uint16_t proxy_port) {
  std::set<std::uint16_t> ports;
  for (const auto& url : urls) {
    const auto c = proxy_probe::classify_configured_port(url, proxy_port);
    if (c.kind == proxy_probe::ConfiguredPort::Kind::OtherPort) ports.insert(c.port);
  }
  return {ports.begin(), ports.end()};
}

std::optional<Check> check_hook_urls(std::uint16_t proxy_port) {
  constexpr std::string_view kLabel = "hook urls";
  auto plugins = config::paths::claude_cli_plugins_dir();
  if (!plugins) return std::nullopt;
  // Only marketplaces recorded as the bridge's own are examined, so hooks from elsewhere do not
  // affect the result.
  auto marketplaces = cc::marketplace::owned_marketplaces(*plugins);
  if (!marketplaces) {
    obs::warn("bridge::cli::doctor", "cannot read the claude-code marketplace sidecar; skipping the hook-url check",
              {{"error", marketplaces.error().message()}});
    // The reason goes to the log only; the report gets no line, the same as when there are no
    // hooks.
    return std::nullopt;
  }
  const auto urls = hook_urls_in(hook_files(*plugins, *marketplaces));
  if (urls.empty()) return std::nullopt;
  const std::string port = std::to_string(proxy_port);
  const auto stale = stale_ports(urls, proxy_port);
  // One stale port is enough to fail, even if the remaining URLs are right.
  if (!stale.empty()) {
    std::vector<std::string> texts;
    for (auto p : stale) texts.push_back(std::to_string(p));
    return Check::fail(kLabel, "hook URLs name port(s) " + join(texts, ", ") + " but the proxy is on " + port +
                                   " — every tool call in the agent host fails to connect. Fix with `" +
                                   std::string(brand::get().slug) + " sync`.");
  }
  return Check::ok(kLabel, std::to_string(urls.size()) + " hook URLs point at 127.0.0.1:" + port);
}

}  // namespace veltranquist_bridge::cli::doctor::hooks
