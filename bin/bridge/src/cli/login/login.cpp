// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/cli/login/login.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include <veltranquist_bridge/auth/providers/session.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/install.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/feedback/enrol.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/integration/enrol/run.hpp>
#include <veltranquist_bridge/integration/reapply.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy_probe/http.hpp>
#include <veltranquist_bridge/proxy_probe/probe.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::cli::login {

namespace {

// The result owns its characters, so it may outlive the view it was cut from, which the coroutine
// arguments built from it rely on.
std::string trimmed(std::string_view s) { return std::string(veltranquist_identifiers::ascii::trim(s)); }

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

// One line of standard input, trimmed. The console stream ends at a failed
// read (a directory, a closed descriptor) as it does at the end of the input;
// the C stream under it keeps the error, which is reported as such.
std::expected<std::string, LoginError> read_stdin_line(std::string_view what) {
  std::string line;
  // Cleared first so that a value left behind by an earlier call cannot be reported as the cause
  // of this read.
  errno = 0;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  // Saved at once, because the stream and stdio calls below may overwrite errno.
  const int error = errno;
  if (!read && std::cin.bad()) return std::unexpected(LoginError::StdinRead{what, "input/output error"});
  // The end of input and a failed read both show up as eof on the console stream; only the error
  // flag of stdin tells them apart. A last line without a newline also sets eof, but leaves that
  // flag clear and is returned as usual.
  if (std::cin.eof() && std::ferror(stdin) != 0) {
    std::clearerr(stdin);
    // EIO fills in when the read failed without leaving an errno, so the message does not describe
    // error 0 as success.
    return std::unexpected(LoginError::StdinRead{what, std::generic_category().message(error != 0 ? error : EIO)});
  }
  // Input that ends before any character gives an empty string here, not an error. Each caller
  // decides what that means: cmd_login turns it into EmptyStdin, and extract_code answers Empty.
  return trimmed(line);
}

std::string slug() { return std::string(brand::get().slug); }

// The install identity of this machine, when it is established on disk.
std::optional<std::string> install_identity(const BridgeContext& ctx) {
  if (!ctx.install_id_established()) return std::nullopt;
  return ctx.proxy().install_id().as_str();
}

// Runs in three dependent steps: a bearer token, the user id behind it, then the enrolment itself.
// The first failure ends the chain with its own LoginError case. The parameters are taken by value
// so that they live in the coroutine frame across each co_await.
runtime::Task<std::expected<std::string, LoginError>> enroll_device_after_login(config::Config config,
                                                                                gateway::GatewayClient client,
                                                                                std::string install_id) {
  auto session_id = auth::session_identity::stable_session_id(config);
  auto bearer = co_await auth::bearer_from_cache_or_chain(config, std::move(session_id), client);
  if (!bearer) co_return std::unexpected(LoginError::Chain{std::move(bearer.error())});
  auto who = co_await client.fetch_whoami(bearer->token);
  if (!who) co_return std::unexpected(LoginError::Gateway{std::move(who.error())});
  // A whoami answer may arrive without a user id. The enrolment input below dereferences it, so
  // this check has to come first.
  if (!who->user_id) co_return std::unexpected(LoginError::NoUserId{});
  // Every sign-in fetches a new device credential; the installation id
  // survives when the gateway hands back the same device and consumer.
  feedback::enrol::DeviceEnrolmentInput input{sysproc::host_name(), std::move(install_id), who->user_id->as_str(),
                                              true};
  auto enrolled = co_await feedback::enrol::enroll_device(client, bearer->token, std::move(input));
  if (!enrolled) co_return std::unexpected(LoginError::Feedback{enrolled.error().message()});
  co_return enrolled->device_id.as_str();
}

// Enrolment is an extra on top of a sign-in that is already stored. The function therefore returns
// nothing: each failure becomes one diagnostic line, and finish_login still reports success.
void enrol_after_login(BridgeContext& ctx, const std::optional<std::string>& gateway_flag) {
  auto fail = [](const LoginError& e) { stdio::diag("login: device enrolment skipped: " + e.message()); };
  // Loaded from disk again instead of taken from ctx.config(), because finish_login has just
  // stored the sign-in and perhaps a new gateway.
  auto config = config::Config::load();
  if (!config) return fail(LoginError::Config{std::move(config.error())});
  auto gateway = resolve_gateway(gateway_flag, config);
  if (!gateway) return fail(gateway.error());
  auto install_id = install_identity(ctx);
  if (!install_id) return fail(LoginError::NoInstallIdentity{});
  // Blocks until the whole coroutine has finished. The configuration and the install identity are
  // copied into it, so it borrows none of the locals here.
  auto device = runtime::block_on(
      ctx.runtime(),
      enroll_device_after_login(*config, gateway::GatewayClient(gateway->as_str(), ctx.http_client()), *install_id));
  if (!device) return fail(device.error());
  stdio::print_line("Device " + *device + " enrolled for installation feedback");
}

// A new sign-in can move the loopback secret on, so profiles holding an older token are
// refreshed now; without a terminal nobody could answer a prompt, so that is only advised.
void reapply_profiles(BridgeContext& ctx) {
  if (!stdin_is_terminal()) {
    stdio::print_line(
        "Not a terminal \u2014 skipping host-profile repair. Run `install --apply` to refresh any profile whose "
        "loopback secret has moved on.");
    return;
  }
  auto reports = runtime::block_on(ctx.runtime(), integration::enrol::run::reapply_stale_profiles(
                                                      ctx, install::persisted_model_overrides(ctx), false));
  // With no reports there is nothing to tell the user, so nothing is printed.
  if (!reports.empty()) stdio::print_str(integration::reapply::render(reports));
}

// The common end of every way to sign in. The gateway check and the storing of the PAT decide the
// exit status; once the PAT is stored, a clear-text warning, a skipped enrolment or a skipped
// profile refresh no longer turns the result into a failure.
ExitStatus finish_login(BridgeContext& ctx, std::string_view pat, const std::optional<std::string>& gateway_flag,
                        const Flags& flags) {
  // A "--gateway" value is written checked and trimmed: the configuration must stay loadable.
  std::optional<std::string> gateway;
  // Guarded by the flag because resolve_gateway would otherwise fall back to the configured
  // gateway, which would then be passed on as if it had been given anew. Without the flag, the
  // setup gets an empty optional.
  if (gateway_flag) {
    auto checked = resolve_gateway(gateway_flag, ctx.config());
    if (!checked) {
      stdio::diag("login failed: " + checked.error().message());
      return ExitStatus::Failure;
    }
    gateway = checked->as_str();
  }
  // Nothing has been stored before this call, so a "--gateway" value that fails its check above
  // leaves the stored credentials as they were.
  auto stored = auth::setup::login(pat, gateway);
  if (!stored) {
    stdio::diag("login failed: " + stored.error().message());
    return ExitStatus::Failure;
  }
  // The configuration is read after the store, so the warning judges the gateway now in effect,
  // whether it came from the flag or was there before. A configuration that does not load is
  // passed over here, since enrol_after_login reports it.
  if (auto config = config::Config::load()) {
    if (auto warning = clear_text_warning(config->gateway())) stdio::diag(*warning);
  }
  stdio::print_line("Stored PAT for " + slug() + " helper.");
  stdio::print_line("  config: " + stored->config_file.string());
  stdio::print_line("  secret: " + stored->pat_file.string() + " (0600)");
  stdio::print_line("Next: run `" + slug() + "` to fetch a JWT.");
  // Has to follow the store, as it reads the configuration back from disk.
  enrol_after_login(ctx, gateway_flag);
  // "--no-reapply" leaves out the profile refresh alone; the enrolment above has run either way.
  if (!flags.has("--no-reapply")) reapply_profiles(ctx);
  return ExitStatus::Ok;
}

// Redeems a code on the resolved gateway; failures are reported here.
std::optional<std::string> redeem(BridgeContext& ctx, std::string_view code,
                                  const std::optional<std::string>& gateway_flag,
                                  const std::optional<std::string>& device_name) {
  // Returns nullopt so that "return fail(...)" prints the reason and ends redeem with an empty
  // result in one statement. Callers then add no message of their own.
  auto fail = [](const LoginError& e) {
    stdio::diag("login: could not redeem the exchange code: " + e.message());
    return std::nullopt;
  };
  auto gateway = resolve_gateway(gateway_flag, ctx.config());
  if (!gateway) return fail(gateway.error());
  // Given before the code is sent, though it does not stop the exchange.
  if (auto warning = clear_text_warning(gateway->as_str())) stdio::diag(*warning);
  // The name falls back in two steps: the "--device-name" value, then the host name, then an empty
  // string when the host name cannot be read.
  const std::string name = device_name.value_or(sysproc::host_name().value_or(""));
  // The code is trimmed here, so " abc " from the command line is redeemed as "abc".
  auto pat = runtime::block_on(ctx.runtime(), redeem_code(gateway->as_str(), ctx.http_client(), trimmed(code), name));
  if (!pat) return fail(LoginError::Gateway{std::move(pat.error())});
  return std::move(*pat);
}

// The interactive sign-in's code: pasted after a manual sign-in, or from the browser.
std::expected<std::string, LoginError> interactive_code(BridgeContext& ctx, const Flags& flags,
                                                        const std::optional<std::string>& gateway_flag) {
  // Tested ahead of both branches, so an unattended run gets the advice in NotATerminal at once
  // instead of waiting for a browser callback or a paste that nobody will supply.
  if (!stdin_is_terminal()) return std::unexpected(LoginError::NotATerminal{slug()});
  auto gateway = resolve_gateway(gateway_flag, ctx.config());
  if (!gateway) return std::unexpected(gateway.error());
  // The browser way hands the code straight back from the loopback callback, so neither the prompt
  // nor extract_code below is involved.
  if (!flags.has("--no-browser")) {
    return runtime::block_on(ctx.runtime(),
                             sso_code(gateway->as_str(), ctx.runtime(), auth::loopback::system_browser()));
  }
  const std::string url = auth::providers::session::build_auth_url(gateway->as_str(), std::nullopt);
  for (const std::string& line :
       {std::string("Open this URL on a machine with a browser and sign in:"), std::string(), "    " + url,
        std::string(), std::string("After approving, the page shows a one-time code. Paste it here:"), std::string()}) {
    stdio::print_line(line);
  }
  // Only one line is read, so a command pasted over several lines is judged by its first line.
  auto pasted = read_stdin_line("the pasted code");
  if (!pasted) return std::unexpected(std::move(pasted.error()));
  auto code = pasted_code::extract_code(*pasted);
  if (!code) return std::unexpected(LoginError::PastedCode{std::move(code.error())});
  return std::move(*code);
}

}  // namespace

// Cases with wording of their own come first. The last branch serves Auth, PastedCode, Config,
// Gateway and Chain, which each hold an `error` that can describe itself. A new case without such
// a member does not compile until it gets a branch here.
std::string LoginError::message() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, StdinRead>) {
          return "could not read " + std::string(c.what) + " from stdin: " + c.source;
        } else if constexpr (std::is_same_v<T, EmptyStdin>) {
          return "stdin carried no PAT";
        } else if constexpr (std::is_same_v<T, NotATerminal>) {
          return "signing in interactively needs a terminal. Unattended, redeem an administrator-issued code with `" +
                 c.slug + " login --code <exchange-code>`, or pipe a PAT into `" + c.slug + " login --stdin`";
        } else if constexpr (std::is_same_v<T, Loopback>) {
          return "could not bind the loopback callback listener: " + c.error.message();
        } else if constexpr (std::is_same_v<T, InvalidGateway>) {
          return "--gateway: " + c.source;
        } else if constexpr (std::is_same_v<T, NoInstallIdentity>) {
          return "the install identity could not be read, so this device is not enrolled";
        } else if constexpr (std::is_same_v<T, NoUserId>) {
          return "whoami carried no user id";
        } else if constexpr (std::is_same_v<T, Feedback>) {
          return c.source;
        } else {
          return c.error.message();
        }
      },
      cause_);
}

std::expected<veltranquist_identifiers::ValidatedUrl, LoginError> resolve_gateway(
    const std::optional<std::string>& flag, const config::ConfigLoad& config) {
  // A flag that is present wins, and the configuration is then not looked at, so a file that
  // failed to load does not block a sign-in that names its gateway. An empty flag value still
  // counts as present: it goes through the URL check and does not fall back.
  if (flag) {
    auto url = veltranquist_identifiers::ValidatedUrl::try_new(trimmed(*flag));
    if (!url) return std::unexpected(LoginError::InvalidGateway{url.error().message()});
    return std::move(*url);
  }
  if (!config) return std::unexpected(LoginError::Config{config.error()});
  auto url = veltranquist_identifiers::ValidatedUrl::try_new(config->gateway());
  if (!url) return std::unexpected(LoginError::InvalidGateway{url.error().message()});
  return std::move(*url);
}

// Keeps the plain GatewayError so that the caller chooses the wrapping; redeem puts it into
// LoginError::Gateway. The strings and the client are owned by the coroutine and moved on from
// there.
runtime::Task<std::expected<std::string, gateway::GatewayError>> redeem_code(std::string gateway_url,
                                                                             gateway::http::Client http,
                                                                             std::string code,
                                                                             std::string device_name) {
  gateway::GatewayClient client(std::move(gateway_url), std::move(http));
  gateway::types::auth::SessionPatRequest request{std::move(code), std::move(device_name)};
  auto answer = co_await auth::providers::session::exchange_session_pat(
      client, std::move(request), veltranquist_identifiers::SessionId::generate());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->pat);
}

// The runtime and the browser opener are held by reference and must outlive the task.
// interactive_code ensures this by blocking until the task is done. The gateway URL is owned by
// the coroutine.
runtime::Task<std::expected<std::string, LoginError>> sso_code(std::string gateway_url, runtime::Runtime& rt,
                                                               auth::loopback::BrowserOpener& browser) {
  // The listener is bound before the sign-in starts, so a failure to bind ends the attempt as
  // Loopback before the browser is involved. Later failures come back as Auth.
  auto server = auth::loopback::LoopbackServer::bind(rt);
  if (!server) co_return std::unexpected(LoginError::Loopback{std::move(server.error())});
  auto code = co_await auth::loopback::browser_sign_in(std::move(*server), std::move(gateway_url), browser);
  if (!code) co_return std::unexpected(LoginError::Auth{std::move(code.error())});
  co_return std::move(*code);
}

std::optional<std::string> clear_text_warning(std::string_view gateway_url) {
  if (!veltranquist_identifiers::ascii::iequals(gateway_url.substr(0, gateway_url.find("://")), "http"))
    return std::nullopt;
  auto parsed = proxy_probe::http::parse_url(gateway_url);
  // Only a host known to be loopback is exempt. A URL that does not parse proves nothing about its
  // host, so it still gets the warning.
  if (parsed && proxy_probe::host_is_loopback(parsed->host)) return std::nullopt;
  return "gateway " + std::string(gateway_url) +
         " is plain http to another machine: the personal access token would travel in clear \u2014 use https";
}

// Takes the PAT from the first source present, in the order "--stdin", "--code", a positional
// word, interactive sign-in. The sources are not combined: with "--stdin" given, a "--code" value
// is ignored. Each path that obtains a PAT ends in finish_login.
ExitStatus cmd_login(const Invocation& in) {
  BridgeContext& ctx = *in.ctx;
  const auto gateway_flag = in.flags.value("--gateway");
  const auto device_name = in.flags.value("--device-name");

  if (in.flags.has("--stdin")) {
    auto pat = read_stdin_line("the PAT");
    // An empty line becomes an error value, so it shares the report below with a failed read. Both
    // end in Usage, unlike a failed redemption, which ends in Failure.
    if (pat && pat->empty()) pat = std::unexpected(LoginError::EmptyStdin{});
    if (!pat) {
      stdio::diag("login --stdin: " + pat.error().message());
      return ExitStatus::Usage;
    }
    return finish_login(ctx, *pat, gateway_flag, in.flags);
  }
  if (auto code = in.flags.value("--code")) {
    auto pat = redeem(ctx, *code, gateway_flag, device_name);
    // redeem has already printed the reason, so an empty result only sets the exit status.
    return pat ? finish_login(ctx, *pat, gateway_flag, in.flags) : ExitStatus::Failure;
  }
  const auto& words = in.flags.positionals();
  // Only the first word is considered. An empty word, or one that starts with a dash, is not taken
  // as a PAT and leads on to the interactive sign-in.
  if (!words.empty() && !words.front().empty() && !words.front().starts_with("-")) {
    return finish_login(ctx, words.front(), gateway_flag, in.flags);
  }
  auto code = interactive_code(ctx, in.flags, gateway_flag);
  if (!code) {
    stdio::diag("login: single sign-on failed: " + code.error().message());
    return ExitStatus::Failure;
  }
  // The gateway is resolved again from the same flag and the same loaded configuration, so the
  // code is redeemed on the gateway that the user signed in to.
  auto pat = redeem(ctx, *code, gateway_flag, device_name);
  return pat ? finish_login(ctx, *pat, gateway_flag, in.flags) : ExitStatus::Failure;
}

}  // namespace veltranquist_bridge::cli::login
