/*
 * Builds the context a bridge process runs on and takes it down again. start picks the managed
 * policy store and start_with_policy_store does the work: runtime first, then HTTP client, logs,
 * caches, configuration, install id, proxy and task owner, each step using what earlier ones
 * stored in the context. Only a runtime that cannot be built fails the start; later problems that
 * are detected are collected as startup faults and the process carries on. In Serve mode the drive
 * loop is spawned last, since it needs both the proxy and the task owner.
 */
#include <veltranquist_bridge/context.hpp>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/drive/run.hpp>
#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/logging/tracing_init.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/drive_signal.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::context";

activity::LogLevel to_level(tasks::ActivityLevel l) {
  switch (l) {
    case tasks::ActivityLevel::Info: return activity::LogLevel::Info;
    case tasks::ActivityLevel::Warn: return activity::LogLevel::Warn;
    case tasks::ActivityLevel::Error: return activity::LogLevel::Error;
  }
  // Reached only by a value outside the three enumerators; with no default above, a compiler can
  // warn when one is added.
  return activity::LogLevel::Info;
}
}  // namespace

// The drive loop, once per process that serves the proxy: it takes its bearer
// from the proxy's token cache and its signals from the proxy.
void BridgeContext::start_drive(BridgeContext& ctx, const proxy::identity::InstallId& install_id) {
  // config_ is a pointer to a ConfigLoad, which itself holds either a configuration or an error,
  // hence the two levels of checking.
  const auto& cfg = *ctx.config_;
  if (!cfg)
    obs::warn(kTarget, "drive sync reads no config; it runs with the defaults", {{"error", cfg.error().message()}});
  auto root = drive::DriveRoot::resolve();
  if (!root) {
    obs::info(kTarget, "drive sync off: this brand has no workspace folder");
    return;
  }
  // Only a configuration that loaded can switch the drive off; after a failed load the loop still
  // starts.
  if (cfg && !cfg->drive_enabled()) {
    obs::info(kTarget, "drive sync off: disabled in the bridge config");
    return;
  }
  // The install id doubles as the device id of the drive, so one that does not pass this check
  // leaves the drive off for this process.
  auto device = veltranquist_identifiers::DriveDeviceId::try_new(install_id.as_str());
  if (!device) {
    obs::warn(kTarget, "drive sync off: the install id is not a device id", {{"error", device.error().message()}});
    return;
  }
  auto cache = ctx.proxy_->token_cache();
  if (!cache) {
    obs::info(kTarget, "drive sync off: this process serves no proxy");
    return;
  }
  // The initialisers follow the field order of LoopInputs. The receiver is moved out of the queue,
  // so a second call would have none to give; the drive handle is shared, so drive() shows the
  // state the loop works with.
  drive::run::LoopInputs in{std::move(*root),
                            std::move(*device),
                            sysproc::host_name().value_or("this device"),
                            ctx.drive_handle_,
                            std::move(ctx.drive_queue_->receiver),
                            ctx.proxy_->runtime_config(),
                            ctx.http_client_,
                            std::move(cache),
                            std::chrono::seconds(20),
                            {}};
  ctx.tasks_->spawn(drive::run::run_loop(std::move(in)));
}

const config::ConfigLoad& BridgeContext::config() const { return *config_; }

std::expected<std::shared_ptr<BridgeContext>, runtime::RuntimeError> BridgeContext::start(ProxyMode mode) {
  return start_with_policy_store(mode, config::store::managed_policy_store());
}

std::expected<std::shared_ptr<BridgeContext>, runtime::RuntimeError> BridgeContext::start_with_policy_store(
    ProxyMode mode, std::shared_ptr<config::store::ConfigStore> store) {
  auto rt = runtime::Runtime::build();
  if (!rt) return std::unexpected(rt.error());

  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<BridgeContext> ctx(new BridgeContext());
  ctx->mode_ = mode;
  ctx->runtime_ = std::move(*rt);
  ctx->policy_store_ = std::move(store);
  // The client is built on the runtime's executor, so the runtime must already be stored in the
  // context.
  ctx->http_client_ =
      std::make_shared<const gateway::http::Client>(gateway::build_http_client(runtime::idle_executor(*ctx->runtime_)));
  const auto& b = brand::get();
  obs::info(kTarget, "bridge starting",
            {{"version", std::string(b.version)},
             {"commit", std::string(buildinfo::short_sha())},
             {"mode", std::string(proxy::debug(mode))}});

  // A reference into the context, so faults added from here on, including those the proxy reports,
  // show up in startup_faults().
  auto& faults = ctx->faults_;
  if (auto f = obs::tracing_init::logging_fault()) faults.emplace_back(obs::StartupFault::kLogFile, f->message());

  ctx->activity_ = std::make_shared<activity::ActivityLog>();
  // A failed writer is noted as a fault, and the same ActivityLog still goes to the proxy and the
  // task owner.
  if (auto r = ctx->activity_->install_persistent_writer(obs::tracing_init::log_dir()); !r)
    faults.emplace_back(obs::StartupFault::kActivityLog, r.error().message());

  ctx->mcp_slot_ = mcp_registry::empty_slot();
  ctx->plugin_tokens_ =
      std::make_shared<auth::plugin_oauth::PluginTokenCache>(auth::plugin_oauth::secret_store::default_store());
  ctx->drive_queue_ = proxy::drive_signal::DriveQueue::create();
  ctx->drive_handle_ = drive::DriveHandle::create();
  ctx->config_ = std::make_unique<const config::ConfigLoad>(config::Config::load());
  const auto& cfg = *ctx->config_;
  // Rehydrating needs the gateway from the configuration, so without one the slot stays as
  // empty_slot() made it, and the load error is recorded under the registry cache fault.
  if (!cfg) {
    faults.emplace_back(obs::StartupFault::kMcpRegistryCache, cfg.error().message());
  } else if (auto r = mcp_registry::rehydrate_from_disk(ctx->mcp_slot_, cfg->gateway()); !r) {
    faults.emplace_back(obs::StartupFault::kMcpRegistryCache, r.error());
  }

  auto id = proxy::identity::InstallId::establish();
  proxy::identity::InstallId install_id;
  if (id) {
    install_id = std::move(*id);
    ctx->install_id_established_ = true;
  } else {
    faults.emplace_back(obs::StartupFault::kInstallIdentity, id.error().message());
    // A random id lets the proxy start anyway; install_id_established_ stays false, which tells
    // callers that this id did not come from establish().
    install_id = proxy::identity::InstallId(proxy::identity::random_install_id());
  }

  // install_id is copied, not moved, because start_drive reads it again below.
  proxy::ProxyServices services{install_id,        ctx->mcp_slot_,      ctx->activity_,
                                ctx->http_client_, ctx->plugin_tokens_, ctx->drive_queue_->sender};
  ctx->proxy_ = mode == ProxyMode::Serve ? proxy::ProxyHandle::serve(ctx->runtime_, std::move(services), cfg, faults)
                                         : proxy::ProxyHandle::attach(std::move(services), cfg, faults);

  // The callback holds the log weakly, so the task owner does not keep it alive; a line that
  // arrives after the log is gone is dropped.
  std::weak_ptr<activity::ActivityLog> log = ctx->activity_;
  ctx->tasks_ = std::make_unique<tasks::TaskOwner>(
      ctx->runtime_,
      [log](tasks::ActivityLevel level, std::string line) {
        if (auto l = log.lock()) l->append_at(to_level(level), line);
      },
      [](std::string_view location, std::string_view payload) { obs::tracing_init::report_panic(location, payload); });

  if (mode == ProxyMode::Serve) start_drive(*ctx, install_id);
  return ctx;
}

BridgeContext::~BridgeContext() {
  // A served proxy stops first: open connections get their grace period
  // while the runtime still runs them.
  proxy_.reset();
  // Left to the implicit member destruction, which runs in reverse order of declaration, the
  // client would be released before the tasks.
  tasks_.reset();
  http_client_.reset();
  // The runtime is shared with the task owner and a served proxy, so it is shut down explicitly
  // and not merely released.
  if (runtime_) runtime_->shutdown();
}

}  // namespace veltranquist_bridge
