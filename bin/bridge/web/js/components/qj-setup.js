// The setup overlay: sign-in, then the choice of agents, with the "finishing
// setup" loader while the native side probes, syncs and writes policy.
import { defineElement, QjElement, reactive } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { onBridgeEvent } from "/assets/js/events/bridge-events.js";
import { tOr } from "/assets/js/i18n.js";
import { attr } from "/assets/js/utils/escape.js";
import { notifyErr } from "/assets/js/utils/notify.js";
import { SettleTracker } from "/assets/js/utils/setup-settle.js";
import { stepsFromSnapshot, verifiableHosts } from "/assets/js/utils/setup-steps.js";
import { installUpdate, maybeCheckForUpdate, restartUpdate, updateOf } from "/assets/js/utils/update-check.js";
import { renderBrandColumn } from "/assets/js/components/setup-brand.js";
import {
  renderAgentsStep,
  renderHeading,
  renderLoader,
  renderSettleNotice,
  renderUpdateNotice,
} from "/assets/js/components/setup-sections.js";

export class QjSetup extends QjElement {
  constructor() {
    super();
    this.__step = "connect";
    this.__anyInstalled = false;
    this.__finalizing = false;
    this.__firstRunActive = false;
    this.__signedIn = false;
    this.__timedOut = false;
    this.__plugins = null;
    this.__confirmEmpty = false;
    this.finished = false;
    this.leftSetup = false;
    this.logo = null;
    this.settle = new SettleTracker(() => (this.timedOut = true));
    this.registerAction("setup-retry", () => this.retry());
    this.registerAction("setup-continue", () => this.leaveSetup());
    this.registerAction("open-bridge", () => this.leaveSetup());
    this.registerAction("setup-finish", () => this.finish(false));
    this.registerAction("setup-finish-anyway", () => {
      this.confirmEmpty = false;
      this.finish(true);
    });
    this.registerAction("setup-update-install", () => installUpdate());
    this.registerAction("setup-update-restart", () => restartUpdate());
  }

  onConnect() {
    if (!this.logo) {
      const template = this.querySelector("template[data-setup-logo]");
      if (template) {
        this.logo = template.content.cloneNode(true);
        template.remove();
      }
    }
    this.useSnapshot((snapshot) => this.onSnapshot(snapshot));
    this.bridgeSubscribe("sync.progress", (push) => {
      if (push && Object.prototype.hasOwnProperty.call(push, "plugins")) this.plugins = push.plugins || null;
    });
    this.__unsubs.push(onBridgeEvent("setup-open", () => document.body.classList.add("is-setup-mode")));
  }

  onDisconnect() {
    this.settle.stop();
  }

  onSnapshot(snapshot) {
    const model = stepsFromSnapshot(snapshot, { leftSetup: this.leftSetup, finished: this.finished });
    this.settled = model.settled;
    this.timedOut = this.settle.track(model.settled);
    this.snapshot = snapshot;
    this.step = model.step;
    this.anyInstalled = model.anyInstalled;
    this.finalizing = model.finalizing;
    this.firstRunActive = model.firstRunActive;
    this.signedIn = model.signedIn;
    this.leftSetup = model.leftSetup;
    maybeCheckForUpdate(snapshot);
    if (model.setupMode !== null) document.body.classList.toggle("is-setup-mode", model.setupMode);
  }

  retry() {
    this.timedOut = false;
    this.settle.restart();
    invoke("gateway.probe").catch((err) => notifyErr(err, tOr("setup-retry", "Check again")));
    for (const host of verifiableHosts(this.snapshot)) {
      invoke("host.probe", { hostId: host.id }).catch((err) => console.warn("host.probe failed", host.id, err));
    }
  }

  async finish(confirmed) {
    if (this.firstRunActive) return;
    if (!this.anyInstalled && !confirmed) {
      this.confirmEmpty = true;
      return;
    }
    try {
      await invoke("setup.complete");
    } catch (err) {
      // Setup is never left unrecorded: the overlay stays.
      notifyErr(err, tOr("toast-setup-complete-failed", "Could not record that setup finished."));
      return;
    }
    this.finished = true;
    this.leaveSetup();
  }

  leaveSetup() {
    this.leftSetup = true;
    document.body.classList.remove("is-setup-mode");
  }

  render() {
    const s = this.snapshot || {};
    const version = this.dataset.version || "";
    let panel;
    if (this.finalizing) {
      panel = `${renderLoader(this.plugins)}${this.timedOut ? renderSettleNotice(s) : ""}`;
    } else {
      panel = `${renderHeading({ demo: !!s.demo_notice, version, step: this.step })}
<section class="qj-setup__step qj-setup__step--connect" data-step="connect" ${attr("hidden", this.step !== "connect")}>
  <qj-setup-gateway></qj-setup-gateway>
</section>
${renderAgentsStep({ hidden: this.step !== "agents", confirmEmpty: this.confirmEmpty, firstRunActive: this.firstRunActive })}
${this.timedOut ? renderSettleNotice(s) : ""}
${renderUpdateNotice(updateOf(s))}`;
    }
    return `<div class="qj-setup">
${renderBrandColumn(s, { version, bridgeVersion: this.dataset.bridgeVersion, gitSha: this.dataset.gitSha })}
<div class="qj-setup__panel">${panel}</div>
</div>`;
  }

  afterRender() {
    document.body.dataset.setupStep = this.step;
    const slot = this.querySelector("[data-setup-logo-slot]");
    if (slot && this.logo && slot.childNodes.length === 0) slot.appendChild(this.logo.cloneNode(true));
  }
}

reactive(QjSetup.prototype, [
  "snapshot",
  "step",
  "anyInstalled",
  "finalizing",
  "firstRunActive",
  "signedIn",
  "timedOut",
  "plugins",
  "confirmEmpty",
]);
defineElement("qj-setup", QjSetup);
