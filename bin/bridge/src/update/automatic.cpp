// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/update/automatic.hpp>

#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/update/gate.hpp>

namespace veltranquist_bridge::update::automatic {

// `reason` is read for PolicyOff alone; the other cases have fixed texts. The empty string after
// the switch is reached only by a value outside the enum.
std::string Skipped::message() const {
  switch (why) {
    case Why::PolicyOff: return "automatic updates are off: " + reason;
    case Why::Recent: return "an automatic update was attempted recently";
    case Why::Running: return "an automatic update is already running";
  }
  return {};
}

namespace {

namespace engine = veltranquist_bridge::update::gate;

// An admitted attempt of the self-update engine's gate.
class EnginePermit final : public Permit {
 public:
  // Takes over the admitted permit, so the gate stays occupied until stage() hands the permit on
  // or this object is destroyed.
  explicit EnginePermit(engine::Permit permit) : permit_(std::move(permit)) {}

  // `client` is held by reference across the await and must outlive the task, while the strings
  // are moved into the coroutine's own objects.
  runtime::Task<std::expected<std::optional<UpdateStatus::Available>, std::string>> check(
      std::string gateway_url, std::string bearer, const gateway::http::Client& client) override {
    // `permit_` is empty once stage() has taken it, so a check after staging gets this error.
    if (!permit_) co_return std::unexpected(std::string("the automatic update has ended"));
    gateway::GatewayClient gw(std::move(gateway_url), client);
    auto found = co_await permit_->check(gw, std::move(bearer));
    if (!found) co_return std::unexpected(found.error().message());
    // Copied, not moved, because the version and notes are still read from `found` below. An empty
    // result also clears a release kept from an earlier check, so stage() then refuses.
    release_ = *found;
    if (!*found) co_return std::optional<UpdateStatus::Available>();
    co_return UpdateStatus::Available{(*found)->version, (*found)->notes_url};
  }

  runtime::Task<std::expected<std::string, std::string>> stage(std::string gateway_url, std::string bearer,
                                                               const gateway::http::Client& client,
                                                               Progress progress) override {
    // Staging needs a check() that found a release, and works once per permit, whether or not it
    // succeeds.
    if (!permit_ || !release_) co_return std::unexpected(std::string("no newer release was found to stage"));
    gateway::GatewayClient gw(std::move(gateway_url), client);
    engine::Permit held = std::move(*permit_);
    // Moving from an optional leaves it engaged around an emptied permit; the reset is what makes
    // the `!permit_` tests see that it is gone.
    permit_.reset();
    auto staged =
        co_await engine::Permit::stage(std::move(held), gw, std::move(bearer), *release_, std::move(progress));
    if (!staged) co_return std::unexpected(staged.error().message());
    co_return release_->version;
  }

 private:
  std::optional<engine::Permit> permit_;
  std::optional<veltranquist_bridge::update::Release> release_;
};

class EngineGate final : public UpdateGate {
 public:
  std::expected<std::unique_ptr<Permit>, Skipped> begin(Trigger trigger) override {
    // Schedule and Wake map by name, and any other trigger becomes Unsupported, so a new
    // enumerator would silently get that cool-down.
    const auto t = trigger == Trigger::Schedule ? engine::Trigger::Schedule
                   : trigger == Trigger::Wake   ? engine::Trigger::Wake
                                                : engine::Trigger::Unsupported;
    auto permit = gate_.begin(t);
    if (permit) return std::make_unique<EnginePermit>(std::move(*permit));
    const auto& why = permit.error().value;
    if (const auto* off = std::get_if<engine::Skipped::PolicyOff>(&why)) {
      return std::unexpected(Skipped{Skipped::Why::PolicyOff, off->decision.describe()});
    }
    if (std::holds_alternative<engine::Skipped::Recently>(why))
      return std::unexpected(Skipped{Skipped::Why::Recent, {}});
    // Running is the one alternative left once PolicyOff and Recently are ruled out.
    return std::unexpected(Skipped{Skipped::Why::Running, {}});
  }

 private:
  engine::UpdateGate gate_;
};

}  // namespace

// One gate for the process, so that every caller shares its cool-downs.
std::shared_ptr<UpdateGate> gate_of_this_build() {
  // A function-local static is initialised once even when threads race to the first call.
  static const std::shared_ptr<UpdateGate> gate = std::make_shared<EngineGate>();
  return gate;
}

}  // namespace veltranquist_bridge::update::automatic
