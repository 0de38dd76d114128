// The setup overlay's step model: from one snapshot, whether the overlay is
// shown, hidden or left as it is. A pure function.
import { isInstalled } from "/assets/js/utils/verdict.js";

export function verifiableHosts(snapshot) {
  return ((snapshot && snapshot.host_apps) || []).filter((h) => h && h.can_verify !== false);
}

// setupMode: true (show), false (hide) or null (this snapshot decides nothing).
export function stepsFromSnapshot(snapshot, { leftSetup = false, finished = false } = {}) {
  const s = snapshot || {};
  const hosts = s.host_apps || [];
  const configured = s.signed_in === true;
  const verifiable = verifiableHosts(s);
  // Nothing to probe (no agent enabled, or only agents governed from the
  // gateway) is nothing to wait for.
  const settled = verifiable.every((h) => !!h.health);
  const anyInstalled = hosts.some((h) => isInstalled(h));
  const firstRun = s.first_run || {};
  const onboarded = s.agents_onboarded === true || firstRun.done === true;
  const step = configured && !anyInstalled && !onboarded ? "agents" : "connect";
  const firstRunActive = firstRun.active === true;
  const finalizing = configured && (!settled || firstRunActive);
  const model = { settled, anyInstalled, onboarded, step, firstRunActive, signedIn: configured, finalizing };

  if (firstRunActive) return { ...model, leftSetup: false, setupMode: true };

  // Signing out clears the latch.
  const latch = leftSetup && !!(s.verified_identity && s.verified_identity.user_id);
  const gateway = s.gateway_status;
  // No decision on a partial snapshot, so the window never flickers between
  // the overlay and the app at start-up.
  if (!gateway || !gateway.settled || !settled) return { ...model, leftSetup: latch, setupMode: null };
  // Once the app is shown a later probe does not send the user back.
  if (latch) return { ...model, leftSetup: true, setupMode: null };
  const needAgents = !anyInstalled && !finished && !onboarded;
  const inSetup = !configured || needAgents;
  return { ...model, leftSetup: !inSetup, setupMode: inSetup };
}
