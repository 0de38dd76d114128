/*
 * Command bodies that read the raw argument vector themselves and return their exit status as a
 * byte. Where arguments are refused with 64, that happens before configuration is read or the
 * gateway is contacted, so 64 always means bad usage, while other non-zero values mean the command
 * itself could not succeed. Doctor gathers its results first and renders them afterwards. The
 * credential helper reports its errors as JSON objects, where the other commands use plain
 * diagnostic text.
 */
#include <veltranquist_bridge/cli/inline.hpp>

#include <algorithm>
#include <cstdio>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/args.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::cli::inline_bodies {

namespace host = veltranquist_models::bridge::host;
using args::has_flag;
using args::parse_multi_flag;
using args::parse_opt_flag;

namespace {

// Returns a view into the caller's text, so that text must outlive the result; blank input gives
// an empty view. The casts matter because std::isspace is undefined for negative char values,
// which bytes above 127 can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void report(std::string_view text) { stdio::diag(text); }

// Wrapping the text in a record leaves quoting and escaping to the JSON codec, so a message may
// contain any punctuation.
struct ErrorObject {
  std::string error;
};
VQ_JSON_RECORD(ErrorObject, req("error", &ErrorObject::error))

void json_error(const std::string& text) { stdio::eprint_line(veltranquist_json::to_string(ErrorObject{text})); }

}  // namespace

std::string HostSelectionError::message() const {
  switch (kind) {
    case Kind::HostsNotAll: return "--hosts takes only 'all'; name individual hosts with --host <id>";
    case Kind::Both: return "pass either --hosts all or --host <id>, not both";
    case Kind::UnknownHost: return detail;
  }
  return {};
}

// The value of --hosts is checked before the combination with --host, so "--hosts foo --host x" is
// refused as HostsNotAll, not as Both.
std::expected<std::optional<host::HostSet>, HostSelectionError> host_selection(const Args& args) {
  auto hosts = parse_multi_flag(args, "--hosts");
  auto ids = parse_multi_flag(args, "--host");
  for (const auto& h : hosts)
    if (h != "all") return std::unexpected(HostSelectionError{HostSelectionError::Kind::HostsNotAll, {}});
  if (!hosts.empty() && !ids.empty()) return std::unexpected(HostSelectionError{HostSelectionError::Kind::Both, {}});
  if (!hosts.empty()) {
    host::HostSet all;
    // "all" means every known kind except those whose host app is suppressed, so the resulting set
    // can be smaller than kAllHostKinds.
    for (auto k : host::kAllHostKinds)
      if (!is_host_app_suppressed(k)) all.insert(k);
    return all;
  }
  // This is a success that holds nullopt, which callers can tell apart from an engaged but empty
  // set.
  if (ids.empty()) return std::optional<host::HostSet>{};
  host::HostSet picked;
  // The first id that does not parse ends the loop, and the kinds picked so far are dropped with
  // it.
  for (const auto& id : ids) {
    auto k = host::from_str(id);
    if (!k) return std::unexpected(HostSelectionError{HostSelectionError::Kind::UnknownHost, k.error().message()});
    picked.insert(*k);
  }
  return picked;
}

std::expected<std::vector<std::string>, std::string> parse_egress_allow_list(std::string_view text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    // When no comma is left, substr(0, npos) takes the whole rest, so the last item is handled
    // before the loop ends.
    auto item = trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item == "loopback" ? "127.0.0.1" : std::string(item));
    // This must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::unexpected("egress allow-list " + std::string(text) + " names no host");
  return out;
}

std::string render_doctor(const std::vector<CheckResult>& checks) {
  std::string out;
  std::size_t warn = 0, fail = 0;
  for (const auto& c : checks) {
    // The tags are all four characters wide, so the name column starts at the same place on each
    // line.
    const char* tag = c.level == CheckResult::Level::Ok ? "OK  " : c.level == CheckResult::Level::Warn ? "WARN" : "FAIL";
    if (c.level == CheckResult::Level::Warn) ++warn;
    if (c.level == CheckResult::Level::Fail) ++fail;
    std::string name = c.name;
    // "config" gets 22 spaces to reach 28 columns. A longer name is not cut; it only pushes its
    // own detail to the right.
    if (name.size() < 28) name.append(28 - name.size(), ' ');
    out += "[" + std::string(tag) + "] " + name + " " + c.detail + "\n";
  }
  // The ok count is what remains after warnings and failures. Each check raises at most one of the
  // two counters, so the unsigned subtraction cannot wrap: four checks with one warning and one
  // failure give 2 ok.
  out += "\nsummary: " + std::to_string(checks.size() - warn - fail) + " ok, " + std::to_string(warn) + " warn, " +
         std::to_string(fail) + " fail\n";
  return out;
}

std::vector<CheckResult> doctor_checks(const BridgeContext& ctx) {
  using L = CheckResult::Level;
  std::vector<CheckResult> out;
  const auto& cfg = ctx.config();
  // The later checks all read the configuration or follow from it, so a configuration that did not
  // load is reported as the single result.
  if (!cfg) {
    out.push_back({L::Fail, "config", cfg.error().message()});
    return out;
  }
  auto path = config::config_path();
  out.push_back({L::Ok, "config", path ? path->string() : std::string("defaults")});
  out.push_back({L::Ok, "gateway", cfg->gateway()});
  out.push_back(auth::has_credential_source(*cfg)
                    ? CheckResult{L::Ok, "credentials", "a credential source is configured"}
                    : CheckResult{L::Fail, "credentials", "no credential source; run login first"});
  // Four outcomes are told apart: an error while looking up the pin and a stale pin are failures,
  // a valid pin is ok, and having no pin is only a warning.
  auto pin = config::trust::pinned_pubkey_state_for(*cfg, cfg->gateway());
  if (!pin) {
    out.push_back({L::Fail, "pinned pubkey", pin.error().message()});
  } else if (std::holds_alternative<config::trust::Pinned>(*pin)) {
    out.push_back({L::Ok, "pinned pubkey", std::get<config::trust::Pinned>(*pin).record.key.as_str()});
  } else if (std::holds_alternative<config::trust::Stale>(*pin)) {
    out.push_back({L::Fail, "pinned pubkey", "the managed pin names " + std::get<config::trust::Stale>(*pin).pinned.as_str()});
  } else {
    out.push_back({L::Warn, "pinned pubkey", "no manifest-signing key is pinned for this gateway"});
  }
  // Startup faults are added as warnings, so they show up in the report but cannot by themselves
  // change doctor's exit status.
  for (const auto& f : ctx.startup_faults()) out.push_back({L::Warn, "startup: " + f.component, f.error});
  return out;
}

std::uint8_t cmd_doctor(const std::shared_ptr<BridgeContext>& ctx, const Args&) {
  auto checks = doctor_checks(*ctx);
  stdio::print_str(render_doctor(checks));
  // Only Fail gives status 11; a report with warnings alone still exits with 0.
  bool failed = std::any_of(checks.begin(), checks.end(), [](const CheckResult& c) { return c.level == CheckResult::Level::Fail; });
  return failed ? 11 : 0;
}

// The first usable occurrence wins. A trailing "--host" with nothing after it is passed over and
// leads to nullopt, whereas "--host=" yields an engaged empty string, which the caller then tries
// to parse as an id.
std::optional<std::string> credential_helper_host(const Args& args) {
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--host" && i + 1 < args.size()) return args[i + 1];
    // "--host=" is 7 characters long, so substr(7) is the text after the equals sign.
    if (args[i].starts_with("--host=")) return args[i].substr(7);
  }
  return std::nullopt;
}

std::uint8_t cmd_credential_helper(const std::shared_ptr<BridgeContext>& ctx, const Args& args) {
  auto id = credential_helper_host(args);
  if (!id) {
    json_error("missing required --host <id>");
    return 64;
  }
  auto kind = host::from_str(*id);
  if (!kind) {
    json_error(kind.error().message());
    return 64;
  }
  const auto& cfg = ctx->config();
  if (!cfg) {
    json_error(cfg.error().message());
    return 1;
  }
  // An id that parses but names another host gives 1 rather than 64, since the usage itself was
  // correct.
  if (*kind != host::HostKind::ClaudeDesktop) {
    json_error("credential-helper: host tokens are not available in this build");
    return 1;
  }
  gateway::GatewayClient client(cfg->gateway(), ctx->http_client());
  // Blocks the calling thread until the bearer is acquired, which keeps client and cfg alive for
  // as long as the task uses them.
  auto bearer = runtime::block_on(
      ctx->runtime(), auth::acquire_bearer(*cfg, auth::session_identity::stable_session_id(*cfg), client));
  if (!bearer) {
    // This local hides the report function for the rest of the block. Both the message and the
    // exit status come from the authentication error, so the status is not limited to the values
    // written here.
    auto report = bearer.error().exit_report();
    json_error(report.message);
    return report.status;
  }
  auto json = gateway::types::to_json(*bearer);
  if (!json) {
    json_error("serialize failed: " + json.error().message());
    return 3;
  }
  if (auto written = stdio::emit_json_text(*json); !written) {
    json_error("serialize failed: " + written.error().message());
    return 3;
  }
  return 0;
}

// Each path ends in the fail lambda, so the status is 1 throughout and the hint about --token-file
// follows every reason.
std::uint8_t cmd_device_enroll(const std::shared_ptr<BridgeContext>&, const Args& args) {
  auto fail = [](const std::string& why) {
    report("device-enroll: " + why + "; use --token-file with an administrator-issued device credential");
    return std::uint8_t{1};
  };
  // The min keeps the starting iterator inside the vector when fewer than two arguments are
  // present.
  auto it = std::find(args.begin() + std::min<std::size_t>(2, args.size()), args.end(), "--token-file");
  if (it == args.end() || it + 1 == args.end()) return fail("device enrollment is required");
  std::error_code ec;
  // The size is checked before reading, so a file over 256 bytes is refused without being loaded;
  // one of exactly 256 passes.
  auto size = std::filesystem::file_size(*(it + 1), ec);
  if (ec) return fail("feedback storage failed: " + ec.message());
  if (size > 256) return fail("device enrollment is required");
  auto text = fsutil::read_optional(*(it + 1));
  // Two layers are tested: text is empty of a value when the read failed, *text when there was no
  // file to read. The second can still occur after the size check if the file disappears in
  // between.
  if (!text || !*text) return fail("feedback storage failed: " + (text ? std::string("not found") : text.error().message()));
  if (trim(**text).empty()) return fail("device enrollment is required");
  return fail("feedback enrolment is not available in this build");
}

std::uint8_t cmd_feedback_status(const std::shared_ptr<BridgeContext>&, const Args&) {
  report("feedback-status: feedback is not available in this build");
  return 1;
}

std::uint8_t cmd_install(const std::shared_ptr<BridgeContext>&, const Args& args) {
  for (const char* flag : {"--print-mdm", "--emit-schedule-template"}) {
    // An absent flag skips the check. The comparison is exact, so "macOS" is refused.
    if (auto v = parse_opt_flag(args, flag); v && *v != "macos" && *v != "windows" && *v != "linux") {
      report(std::string(flag) + ": expected macos, windows or linux, got " + *v);
      return 64;
    }
  }
  if (auto g = parse_opt_flag(args, "--gateway")) {
    // Blanks around the URL are trimmed before validation; the parsed URL is used only to decide
    // whether to refuse.
    auto url = veltranquist_identifiers::ValidatedUrl::try_new(std::string(trim(*g)));
    if (!url) {
      report("--gateway: invalid URL: " + url.error().message());
      return 64;
    }
  }
  if (auto e = parse_opt_flag(args, "--egress-allowed-hosts")) {
    if (auto list = parse_egress_allow_list(*e); !list) {
      report("--egress-allowed-hosts: " + list.error());
      return 64;
    }
  }
  if (auto sel = host_selection(args); !sel) {
    report(sel.error().message());
    return 64;
  }
  report("install: not available in this build");
  return 1;
}

std::uint8_t cmd_uninstall(const std::shared_ptr<BridgeContext>&, const Args& args) {
  auto ids = parse_multi_flag(args, "--host");
  // Every id is checked before the command goes on, so one bad id gives 64 whatever the others
  // are.
  for (const auto& id : ids) {
    if (auto k = host::from_str(id); !k) {
      report(k.error().message());
      return 64;
    }
  }
  report("uninstall: not available in this build");
  return 1;
}

}  // namespace veltranquist_bridge::cli::inline_bodies
