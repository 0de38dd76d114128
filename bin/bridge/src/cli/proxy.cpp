/*
 * Keeps the `proxy` command in the foreground until it is told to stop. cmd_proxy does not start
 * the proxy itself: it reads the role the handle already has, prints the connection guide if this
 * process serves, and then blocks. The signal handler and wait_for_shutdown share a pipe through
 * g_wake_fd, and one byte in it ends the wait. After that the port record is cleared.
 */
#include <veltranquist_bridge/cli/proxy.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>
#include <veltranquist_bridge/proxy/scoped_token.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::proxy {

namespace {

namespace role = veltranquist_bridge::proxy::role;

// The write end of the pipe the signal handler wakes the main thread through.
int g_wake_fd = -1;

// Does no more than write one byte, because few calls are allowed inside a signal handler. errno
// is restored since the handler may interrupt code that is about to test it.
extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_wake_fd, &byte, 1);
  errno = saved;
}

}  // namespace

std::string connection_guide(std::string_view slug, std::string_view origin, std::string_view token) {
  // The origin must come without a trailing slash, as "/v1" is appended directly to it.
  const std::string s(slug), o(origin), t(token);
  return s + " proxy listening on " + o + "\n" +
         "\n"
         "Point an Anthropic-API client (Claude Code, Claude Desktop) at it:\n"
         "\n"
         "  export ANTHROPIC_BASE_URL=" +
         o + "\n" + "  export ANTHROPIC_AUTH_TOKEN=" + t + "\n" +
         "\n"
         "An OpenAI-compatible client reads the same wire at " +
         o + "/v1.\n" +
         "OpenCode has no environment override for a provider, so it is\n"
         "configured by file. Let the bridge write both halves:\n"
         "\n"
         "  " +
         s + " install --host opencode-cli\n" +
         "\n"
         "or add this to ~/.config/opencode/opencode.json by hand and put the\n"
         "same token in ~/.local/share/opencode/auth.json as\n"
         "{\"veltranquist\": {\"type\": \"api\", \"key\": \"<token above>\"}}:\n"
         "\n"
         "  {\"provider\": {\"veltranquist\": {\"npm\": \"@ai-sdk/openai-compatible\",\n"
         "  \"options\": {\"baseURL\": \"" +
         o + "/v1\"}}}}\n" +
         "\n"
         "The proxy swaps that loopback token for a short-lived gateway JWT,\n"
         "injects the canonical identity headers, and refreshes in the\n"
         "background. Press Ctrl-C to stop.\n"
         "\n";
}

std::expected<void, ShutdownWaitError> wait_for_shutdown() {
  using Kind = ShutdownWaitError::Kind;
  int fds[2];
  // Close-on-exec keeps both ends of the pipe out of programs this process may start.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(ShutdownWaitError{Kind::HandlerUnavailable, std::strerror(errno)});
  // Set before the handlers are installed, since a signal can arrive right after sigaction and the
  // handler would then write to descriptor -1.
  g_wake_fd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Lets system calls that the signal interrupts elsewhere in the process resume, where the system
  // supports it, instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0)
    return std::unexpected(ShutdownWaitError{Kind::HandlerUnavailable, std::strerror(errno)});
  char byte = 0;
  for (;;) {
    // Blocks until the handler writes. One byte means a stop was requested, EINTR means try again,
    // and 0 means that the write end is closed.
    const ssize_t n = ::read(fds[0], &byte, 1);
    if (n == 1) return {};
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(ShutdownWaitError{Kind::ChannelFailed, n == 0 ? "closed" : std::strerror(errno)});
  }
}

ExitStatus cmd_proxy(const Invocation& in) {
  const auto& ctx = in.ctx;
  const auto& b = brand::get();
  const std::string slug(b.slug);
  auto& handle = ctx->proxy();
  const auto& r = handle.role();
  if (std::holds_alternative<role::Attached>(r)) {
    stdio::diag("proxy: internal error — the proxy command was started in attach mode");
    return ExitStatus::Software;
  }
  // Another process is serving, which counts as success. Returning here also keeps this process
  // from clearing a port record at the end.
  if (const auto* running = std::get_if<role::AlreadyRunning>(&r)) {
    stdio::print_str(slug + " proxy is already running on 127.0.0.1:" + std::to_string(running->port) + " (pid " +
                     std::to_string(running->pid) + ", config " + running->config_dir + ") — nothing to do.\n");
    return ExitStatus::Ok;
  }
  if (const auto* failed = std::get_if<role::Failed>(&r)) {
    stdio::diag("proxy: failed to start: " + failed->failure.message());
    return ExitStatus::Failure;
  }
  // With the three other roles handled above, this process is taken to be the one that serves. The
  // guide needs a token, so a missing secret ends the command.
  auto secret = handle.loopback().secret();
  if (!secret) {
    stdio::diag("proxy: started but loopback secret unavailable: " + secret.error().message());
    return ExitStatus::Failure;
  }
  // The guide shows the Claude Code host token, not the secret: it opens the
  // model routes such a client uses and nothing else, while the secret stays
  // in its private file.
  const std::string token =
      veltranquist_bridge::proxy::scoped_token::host_token(*secret, veltranquist_models::HostKind::ClaudeCode);
  stdio::print_str(connection_guide(slug, handle.loopback().origin(), token));

  if (auto waited = wait_for_shutdown(); !waited) {
    // The two kinds of failure differ: a broken channel ends the command, while missing handlers
    // leave the proxy running with no orderly stop.
    if (waited.error().kind == ShutdownWaitError::Kind::ChannelFailed) {
      stdio::diag("proxy shutdown channel failed: " + waited.error().detail);
      return ExitStatus::Failure;
    }
    stdio::diag("proxy: Ctrl-C handler unavailable (" + waited.error().detail + "); running until killed");
    // pause returns after a handled signal, so it is called in a loop to keep the process alive.
    for (;;) ::pause();
  }
  // Done only after the wait, so the record stays in place while the proxy serves.
  if (auto cleared = veltranquist_bridge::proxy::portfile::clear(handle.install_id()); !cleared) {
    stdio::diag("remove proxy port record: " + cleared.error().message());
    return ExitStatus::Failure;
  }
  stdio::print_str("\n" + slug + " proxy stopped.\n");
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::proxy
