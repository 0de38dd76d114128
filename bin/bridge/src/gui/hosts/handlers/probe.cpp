// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/hosts/handlers/probe.hpp>

#include <exception>

#include <veltranquist_bridge/gui/hosts/events.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/pending.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/repair.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy_probe/probe.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/runtime.hpp>

namespace veltranquist_bridge::gui::hosts::handlers {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::hosts::handlers";

using runtime::exception_text;

}  // namespace

namespace probe {

// Builds the environment and probes the host inside one blocking-pool job, then sends either
// ProbeFinished or ProbeFailed. Both carry host_id and seq, so the receiver can match the outcome
// to its request. The host and rt references must outlive the task.
runtime::Task<void> on_probe_requested(Reply reply_to, const integration::HostApp& host, runtime::Runtime& rt,
                                       UiEventProxy events, EnvSource env, ProbeSeq seq,
                                       veltranquist_models::HostKind host_id, ProbeCause cause) {
  std::unique_ptr<integration::HostAppSnapshot> snapshot;
  std::exception_ptr failure;
  // An exception from env() or from the probe itself is kept here and reported below as an event,
  // so the requester still gets an answer.
  try {
    // The work is a named local: g++ 12 destroys temporaries of a co_await expression twice.
    auto work = [&host, &env] { return host.probe(env()); };
    snapshot = co_await runtime::spawn_blocking(rt, work);
  } catch (...) {
    failure = std::current_exception();
  }
  // A job that returns a null snapshot counts as failed too, with "no snapshot" as its text; past
  // this check the snapshot is non-null.
  if (failure || !snapshot) {
    const auto why = failure ? exception_text(failure) : std::string("no snapshot");
    send_host_event(events, HostUiEvent::ProbeFailed{std::pair{host_id, seq}, "host probe task failed: " + why,
                                                     std::move(reply_to)});
    co_return;
  }
  send_host_event(events, HostUiEvent::ProbeFinished{host_id, seq, cause, std::move(snapshot), std::move(reply_to)});
}

// Has the same shape as the host probe but belongs to no agent, so its ProbeFailed carries nullopt
// where the other sends the host and sequence pair.
runtime::Task<void> on_proxy_probe_requested(Reply reply_to, std::optional<std::string> url, runtime::Runtime& rt,
                                             UiEventProxy events) {
  std::optional<proxy_probe::ProxyHealth> health;
  std::exception_ptr failure;
  try {
    // Capturing url by reference works because the parameter lives in this coroutine's frame,
    // which stays suspended until the job is done.
    auto work = [&url] { return proxy_probe::probe(url); };
    health = co_await runtime::spawn_blocking(rt, work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    send_host_event(events,
                    HostUiEvent::ProbeFailed{std::nullopt, "proxy probe task failed: " + exception_text(failure),
                                             std::move(reply_to)});
    co_return;
  }
  // Without a failure the await has assigned health, so it can be dereferenced here.
  send_host_event(events, HostUiEvent::ProxyProbeFinished{
                              std::make_unique<proxy_probe::ProxyHealth>(std::move(*health)), std::move(reply_to)});
}

}  // namespace probe

namespace repair {

// Carries no reply target, as no request is waiting for it; the report from reapply_unattended
// goes out whole in the event, and this function does not inspect it.
runtime::Task<void> repair_stale_unattended(BridgeContext& ctx, const integration::HostApp& host, EnvSource env,
                                            veltranquist_models::bridge::manifest::HostModelProtocols filters,
                                            UiEventProxy events, veltranquist_models::HostKind host_id) {
  auto report = co_await reapply_unattended(ctx, host, std::move(env), std::move(filters));
  send_host_event(events, HostUiEvent::UnattendedRepairFinished{host_id, std::move(report)});
}

}  // namespace repair

namespace pending {

// The wait comes first, then the blocking open runs on the pool. A failed open is only logged; the
// probe requested at the end is what shows the application's state afterwards.
runtime::Task<void> on_restart_requested(const integration::HostApp& host, runtime::Runtime& rt, UiEventProxy events,
                                         veltranquist_models::HostKind host_id, std::chrono::milliseconds delay) {
  const std::string id(veltranquist_models::bridge::host::as_str(host_id));
  // A delay of zero or less opens the application at once, without suspending for a timer; the
  // default waits 2000 milliseconds.
  if (delay.count() > 0) co_await runtime::sleep_for(delay);
  try {
    auto work = [&host] { return host.open(); };
    auto opened = co_await runtime::spawn_blocking(rt, work);
    // This is a failure that open reported as a value; one that it threw is logged by the handler
    // below, and both go on to the probe request.
    if (!opened) obs::warn(kTarget, "relaunch failed", {{"host_id", id}, {"error", opened.error().message()}});
  } catch (const std::exception& e) {
    obs::warn(kTarget, "relaunch task failed", {{"host_id", id}, {"error", std::string(e.what())}});
  }
  send_host_event(events, HostUiEvent::ProbeRequested{host_id, ProbeCause::Manual, std::nullopt});
}

}  // namespace pending

}  // namespace veltranquist_bridge::gui::hosts::handlers
