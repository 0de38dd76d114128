// The program's host writers and host applications, registered in one unit:
// static initialisers run in declaration order within a unit but in no fixed
// order across units, and the registries' tie-breaks depend on the order
// (collected newest first), so it is written down here once.
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/install/mdm/sync.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/sync.hpp>
#include <veltranquist_bridge/integration/claude_desktop/host.hpp>
#include <veltranquist_bridge/integration/codex/hosts.hpp>
#include <veltranquist_bridge/integration/codex/sync.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/sync.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/sync.hpp>
#include <veltranquist_bridge/integration/hermes/host.hpp>
#include <veltranquist_bridge/integration/hermes/sync.hpp>
#include <veltranquist_bridge/integration/opencode/hosts.hpp>
#include <veltranquist_bridge/integration/opencode/sync.hpp>

namespace veltranquist_bridge::integration {

namespace {

using host_sync::HostSyncRegistration;

// Each host takes two lines, and the entry must stand above the Registered built from it: swapped,
// the Registered would be given an entry that is not initialised yet. The writers down to the
// policy one all have 0 as their second value, so only their position sets them apart; moving a
// pair can change which one wins a tie.
const HostSyncRegistration kCoworkPlugins{&cowork_plugins::CoworkSync::instance(), 0};
const Registered<HostSyncRegistration> kCoworkPluginsReg{kCoworkPlugins};
const HostSyncRegistration kClaudeCode{&claude_code_cli::ClaudeCodeCliSync::instance(), 0};
const Registered<HostSyncRegistration> kClaudeCodeReg{kClaudeCode};
const HostSyncRegistration kCoworkArtifacts{&cowork_artifacts::CoworkArtifactsSync::instance(), 0};
const Registered<HostSyncRegistration> kCoworkArtifactsReg{kCoworkArtifacts};
const HostSyncRegistration kCodex{&codex::CodexSync::instance(), 0};
const Registered<HostSyncRegistration> kCodexReg{kCodex};
const HostSyncRegistration kHermes{&hermes::HermesSync::instance(), 0};
const Registered<HostSyncRegistration> kHermesReg{kHermes};
// One writer covers both OpenCode applications registered below, because its serves() compares the
// product and not the kind.
const HostSyncRegistration kOpenCode{&opencode::OpenCodeSync::instance(), 0};
const Registered<HostSyncRegistration> kOpenCodeReg{kOpenCode};
// Declared last among the writers, so with newest-first collection it comes ahead of the others
// here.
const HostSyncRegistration kClaudeDesktopPolicy{&install::mdm::sync::ClaudeDesktopMdmSync::instance(), 0};
const Registered<HostSyncRegistration> kClaudeDesktopPolicyReg{kClaudeDesktopPolicy};

// Applications use their own registration type, so their order is separate from that of the
// writers above. It also shows in the output: stale_hosts keeps the order of the applications it
// is given.
const HostAppRegistration kClaudeDesktopApp{&claude_desktop::ClaudeDesktopHost::instance(), 0};
const Registered<HostAppRegistration> kClaudeDesktopAppReg{kClaudeDesktopApp};
const HostAppRegistration kCodexCliApp{&codex::hosts::CodexCliHost::instance(), 0};
const Registered<HostAppRegistration> kCodexCliAppReg{kCodexCliApp};
const HostAppRegistration kHermesApp{&hermes::HermesHost::instance(), 0};
const Registered<HostAppRegistration> kHermesAppReg{kHermesApp};
const HostAppRegistration kOpenCodeApp{&opencode::hosts::OpenCodeAppHost::instance(), 0};
const Registered<HostAppRegistration> kOpenCodeAppReg{kOpenCodeApp};
const HostAppRegistration kOpenCodeCliApp{&opencode::hosts::OpenCodeCliHost::instance(), 0};
const Registered<HostAppRegistration> kOpenCodeCliAppReg{kOpenCodeCliApp};
// Stands apart from the Codex command-line host on purpose of order alone: as the last entry it is
// collected first, ahead of both OpenCode hosts, while the other Codex host comes after them.
const HostAppRegistration kCodexApp{&codex::hosts::CodexAppHost::instance(), 0};
const Registered<HostAppRegistration> kCodexAppReg{kCodexApp};

}  // namespace

}  // namespace veltranquist_bridge::integration
