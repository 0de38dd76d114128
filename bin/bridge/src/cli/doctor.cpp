#include <veltranquist_bridge/cli/doctor.hpp>

#include <algorithm>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::doctor {

std::string render_doctor(const std::vector<CheckResult>& checks) {
  std::string out;
  std::size_t warn = 0, fail = 0;
  for (const auto& c : checks) {
    const char* tag = c.level == CheckResult::Level::Ok ? "OK  " : c.level == CheckResult::Level::Warn ? "WARN" : "FAIL";
    if (c.level == CheckResult::Level::Warn) ++warn;
    if (c.level == CheckResult::Level::Fail) ++fail;
    std::string name = c.name;
    if (name.size() < 28) name.append(28 - name.size(), ' ');
    out += "[" + std::string(tag) + "] " + name + " " + c.detail + "\n";
  }
  out += "\nsummary: " + std::to_string(checks.size() - warn - fail) + " ok, " + std::to_string(warn) + " warn, " +
         std::to_string(fail) + " fail\n";
  return out;
}

std::vector<CheckResult> doctor_checks(const BridgeContext& ctx) {
  using L = CheckResult::Level;
  std::vector<CheckResult> out;
  const auto& cfg = ctx.config();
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
  for (const auto& f : ctx.startup_faults()) out.push_back({L::Warn, "startup: " + f.component, f.error});
  return out;
}

ExitStatus cmd_doctor(const Invocation& in) {
  auto checks = doctor_checks(*in.ctx);
  stdio::print_str(render_doctor(checks));
  bool failed = std::any_of(checks.begin(), checks.end(),
                            [](const CheckResult& c) { return c.level == CheckResult::Level::Fail; });
  return failed ? ExitStatus::CheckFailed : ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::doctor
