// `doctor`: the checks in their fixed order, the ones that need the network or
// the credential chain, and the report.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/cli/doctor.hpp>

#include <algorithm>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/plugin_oauth/token.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/cli/doctor/auth/config_file.hpp>
#include <veltranquist_bridge/cli/doctor/auth/gateway.hpp>
#include <veltranquist_bridge/cli/doctor/auth/secrets.hpp>
#include <veltranquist_bridge/cli/doctor/claude_code.hpp>
#include <veltranquist_bridge/cli/doctor/cowork.hpp>
#include <veltranquist_bridge/cli/doctor/desktop_policy.hpp>
#include <veltranquist_bridge/cli/doctor/filesystem.hpp>
#include <veltranquist_bridge/cli/doctor/hooks.hpp>
#include <veltranquist_bridge/cli/doctor/marketplace.hpp>
#include <veltranquist_bridge/cli/doctor/opencode.hpp>
#include <veltranquist_bridge/cli/doctor/proxy.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/profile.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_models/bridge/gateway.hpp>

namespace veltranquist_bridge::cli::doctor {

namespace vb = veltranquist_bridge;

namespace {

// Takes the list by value so that its checks can be moved out, keeping their order.
void append(std::vector<Check>& out, std::vector<Check> more) {
  for (auto& c : more) out.push_back(std::move(c));
}
// An empty optional adds no line, which is how a check says that it had nothing to look at.
void append(std::vector<Check>& out, std::optional<Check> more) {
  if (more) out.push_back(std::move(*more));
}

// Compares the version shown to the user with the one built into the library. A difference is only
// a warning, so it does not change the exit status of the command.
Check version_check() {
  constexpr std::string_view kLabel = "bridge version";
  const std::string version(brand::get().version);
  if (version == brand::kLibraryVersion) return Check::ok(kLabel, version);
  return Check::warn(kLabel, "displayed " + version + " but reported to the gateway as " +
                                 std::string(brand::kLibraryVersion) +
                                 "; pin the brand package to the core release so both report the same version");
}

// Tries a real token request with the stored OAuth client. The client and the store are held by
// reference across the suspension and must outlive the task; gateway_url is taken by value, so the
// coroutine frame owns its copy.
runtime::Task<Check> hook_token_check(const gateway::GatewayClient& client, std::string gateway_url,
                                      vb::auth::plugin_oauth::SecretStore& store) {
  namespace po = vb::auth::plugin_oauth;
  constexpr std::string_view kLabel = "hook token mint";
  auto creds = po::load_creds(store);
  // Two levels are unpacked here: the outer one says whether the store could be read, the inner
  // one whether a client is stored at all. Only the first is a failure; having no client yet is a
  // normal state and gives a warning.
  if (!creds) co_return Check::fail(kLabel, "load OAuth client creds: " + creds.error().message());
  if (!*creds) {
    co_return Check::warn(kLabel,
                          "no bridge OAuth client provisioned yet — provisioning is lazy, on the first plugin hook "
                          "request, not during sync. On the in-memory credential backend a separate process "
                          "legitimately sees none; check `credential store` above.");
  }
  const std::string endpoint = (*creds)->token_endpoint, client_id = (*creds)->client_id;
  // The endpoint is held to the configured gateway before the secret goes out.
  auto minted = co_await po::token::mint_hook_token(client, **creds, gateway_url,
                                                    veltranquist_identifiers::PluginId::try_new("__doctor__").value());
  if (minted) co_return Check::ok(kLabel, endpoint + " accepted hook:govern hook:track for client " + client_id);
  // Status and body are read only for a Rejected error, where the gateway did answer. Whatever
  // else goes wrong, including errors that did not come from the gateway client, falls through to
  // the general message at the end.
  const auto& gw = minted.error().gateway_error();
  if (gw && gw->kind() == gateway::GatewayError::Kind::Rejected) {
    const std::string body = gw->rejection() ? gw->rejection()->display() : std::string("no response body");
    co_return Check::fail(kLabel, "gateway rejected hook token: status=" + std::to_string(gw->status()) +
                                      " body=" + body +
                                      " — operator action: confirm the bridge OAuth client grants `hook:govern "
                                      "hook:track` and that service-tier scopes are not being intersected with owner "
                                      "roles");
  }
  co_return Check::fail(kLabel, "mint failed: " + minted.error().message());
}

}  // namespace

// Writes one line per check in the order given, then the totals. The tags are all four characters
// wide and labels are padded to 28, so details line up: "config" has 6 characters and gets 22
// spaces, and its detail starts after 36 characters. A longer label is kept whole and pushes its
// detail to the right.
std::string render(const std::vector<Check>& checks) {
  std::string out;
  std::size_t warn = 0, fail = 0;
  for (const auto& c : checks) {
    // Whatever is neither Ok nor Warn is shown as FAIL, so a new status would need its own tag
    // here and its own counter below.
    const char* tag = c.status == Status::Ok ? "OK  " : c.status == Status::Warn ? "WARN" : "FAIL";
    // The comparison is a bool and adds 1 or 0.
    warn += c.status == Status::Warn;
    fail += c.status == Status::Fail;
    std::string label(c.label);
    if (label.size() < 28) label.append(28 - label.size(), ' ');
    out += "[" + std::string(tag) + "] " + label + " " + c.detail + "\n";
  }
  // The ok count is what remains: 20 checks with 2 warnings and 1 failure give 17 ok.
  out += "\nsummary: " + std::to_string(checks.size() - warn - fail) + " ok, " + std::to_string(warn) + " warn, " +
         std::to_string(fail) + " fail\n";
  return out;
}

// Cowork comes with Claude Desktop, which has no Linux release: there its
// checks are for a machine that has its sessions folder all the same.
bool cowork_applicable() {
  if constexpr (install::kRunningOs != install::schedule::Os::Linux) return true;
  const auto root = config::paths::cowork3p_sessions_root();
  // The error_code overload makes an unreadable path count as "no folder" instead of throwing.
  std::error_code ec;
  return root && std::filesystem::is_directory(*root, ec);
}

// The order of the lines is part of the output, since several messages point at others as "above"
// or "below" by their label; moving a check or renaming a label means updating those texts too.
// ctx is held by reference over every suspension, which cmd_doctor satisfies by blocking until the
// task is done.
runtime::Task<Report> run_checks(BridgeContext& ctx) {
  Report report;
  auto& out = report.checks;
  // Nearly everything below needs the configuration, so a failed load gives a report of one line.
  // The flag is set by hand because the scan at the end is not reached.
  auto cfg = config::Config::load();
  if (!cfg) {
    out.push_back(Check::fail("config", cfg.error().message()));
    report.failed = true;
    co_return report;
  }
  // The probe environment, the port and the origin are taken once, so that the later checks all
  // compare against the same proxy address.
  const auto env = integration::host_app::ProbeEnv::for_bridge(ctx);
  const auto& handle = ctx.proxy();
  const std::uint16_t port = handle.loopback().port;
  const std::string origin = handle.loopback().origin();
  // Each fault recorded while the context started becomes a Fail line, so a single one is enough
  // to make the command exit with CheckFailed.
  for (const auto& fault : ctx.startup_faults()) out.push_back(Check::fail("startup", fault.message()));

  namespace cf = auth::config_file;
  out.push_back(cf::check_config_file());
  out.push_back(cf::check_credential_source(*cfg));
  out.push_back(cf::check_cached_gateway(*cfg));
  out.push_back(cf::check_install_record(*cfg));

  // The same fallback is used by the cached token and pinned key checks, so all of them speak
  // about one gateway even when the configuration names none.
  const std::string gateway_url = config::profile::gateway_url_or_default(cfg->gateway_url);
  gateway::GatewayClient client(gateway_url, ctx.http_client());
  // A failure is kept rather than returned: the health probe and the local checks still run
  // without a token, and the whoami step below looks at this result again.
  auto bearer = co_await vb::auth::acquire_bearer(*cfg, veltranquist_identifiers::SessionId::generate(), client);
  if (bearer) {
    out.push_back(Check::ok("mint JWT",
                            "auth chain produced a bearer token — see `authenticated whoami` below for whether the "
                            "gateway actually accepts it"));
  } else {
    out.push_back(Check::fail("mint JWT", bearer.error().exit_report().message));
  }
  // Asked without the bearer, so the report can tell a gateway that is down from credentials that
  // do not work.
  if (auto health = co_await client.health()) {
    out.push_back(Check::ok("gateway reachable", gateway_url + " responds on /health"));
  } else {
    out.push_back(Check::fail("gateway reachable", gateway_url + ": " + health.error().message()));
  }
  constexpr std::string_view kWhoami = "authenticated whoami";
  // Without a token the request is not sent, yet the line still counts as a failure. The result
  // declared in the next condition stays in scope for the branches after it, which is why they can
  // read its error.
  if (!bearer) {
    out.push_back(Check::fail(kWhoami, "skipped: no bearer token available (see `mint JWT` above)"));
  } else if (auto who = co_await client.fetch_whoami(bearer->token); who) {
    out.push_back(Check::ok(kWhoami, "GET /v1/bridge/whoami returned identity"));
  } else if (who.error().kind() == gateway::GatewayError::Kind::Rejected && who.error().status() == 401) {
    // Only a 401 gets the advice to mint a new PAT; another rejection, such as a 403, ends in the
    // general message below.
    out.push_back(
        Check::fail(kWhoami, std::string(who.error().endpoint()) +
                                 " returned 401 — the PAT is invalid or revoked; mint a new one and re-run `" +
                                 std::string(brand::get().slug) + " login`"));
  } else {
    out.push_back(Check::fail(kWhoami, "whoami failed: " + who.error().message()));
  }

  out.push_back(auth::secrets::check_loopback_secret());
  out.push_back(proxy::check_proxy_listening(handle));
  append(out, proxy::check_proxy_client_config(env, port));
  append(out, desktop_policy::check_settings(env));
  append(out, claude_code::check_settings(origin));
  // The opencode checks need the list of enabled hosts. When it cannot be read, one warning takes
  // their place and the run goes on.
  if (auto hosts = last_sync::last_synced_enabled_hosts(); !hosts) {
    out.push_back(Check::warn("enabled hosts", hosts.error().message()));
  } else {
    append(out, opencode::checks(*hosts));
  }
  append(out, hooks::check_hook_urls(port));
  append(out, auth::secrets::check_host_profile_secrets(env, port));
  out.push_back(auth::gateway::check_pinned_pubkey(*cfg));
  out.push_back(version_check());
  out.push_back(marketplace::check_marketplace());
  // Where Cowork does not apply, a single Ok line stands in for its checks, so the number of lines
  // differs between machines.
  if (cowork_applicable()) {
    append(out, cowork::check_cowork_enable());
    append(out, cowork::check_plugin_installation_preference());
    append(out, cowork::check_personal_session_sentinel());
  } else {
    out.push_back(Check::ok("cowork", "not applicable on this platform (Claude Desktop has no Linux release)"));
  }
  out.push_back(filesystem::check_private_files());
  out.push_back(filesystem::check_bridge_working_dir());
  out.push_back(filesystem::check_org_plugins_writable());
  // Has to come before the hook token check, whose warning sends the reader to this line "above".
  // Both look at the same store.
  out.push_back(auth::gateway::check_credential_store(ctx.plugin_tokens().store()));
  out.push_back(co_await hook_token_check(client, gateway_url, ctx.plugin_tokens().store()));

  // Warnings do not count: a report with 5 warnings and no Fail line still leaves the command with
  // ExitStatus::Ok.
  report.failed = std::any_of(out.begin(), out.end(), [](const Check& c) { return c.status == Status::Fail; });
  co_return report;
}

// The report is printed before the status is chosen, so a failing run shows its full list as well.
ExitStatus cmd_doctor(const Invocation& in) {
  const auto report = runtime::block_on(in.ctx->runtime(), run_checks(*in.ctx));
  stdio::print_str(render(report.checks));
  return report.failed ? ExitStatus::CheckFailed : ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::doctor
