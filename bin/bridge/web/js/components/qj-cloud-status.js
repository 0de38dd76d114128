// The Status pane's gateway group: can the gateway be reached, and who is
// signed in.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { publishSectionState } from "/assets/js/utils/format.js";
import { toneSection } from "/assets/js/utils/verdict.js";
import { logout } from "/assets/js/services/session-service.js";
import { reachabilityView, identityView } from "/assets/js/utils/cloud-views.js";
import { statusCard, skeletonCards } from "/assets/js/components/cloud-status-sections.js";

export class QjCloudStatus extends QjElement {
  onConnect() {
    this.useSnapshot((snap) => {
      this.snapshot = snap;
    });
    this.registerAction("cloud-recheck", async () => {
      if (this.probing) return;
      this.probing = true;
      this.probeError = null;
      try {
        await invoke("gateway.probe", {});
      } catch (err) {
        this.probeError = err?.message || "probe failed";
      } finally {
        this.probing = false;
      }
    });
    this.registerAction("cloud-logout", async () => {
      if (this.signingOut) return;
      this.signingOut = true;
      this.logoutError = await logout();
      this.signingOut = false;
    });
  }

  render() {
    const snap = this.snapshot;
    if (!snap) return `<div class="qj-status-cards">${skeletonCards(2)}</div>`;
    const reach = reachabilityView(snap);
    const who = identityView(snap);
    const recheck =
      `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="cloud-recheck" ` +
      `${attr("disabled", this.probing === true)} ${attr("aria-busy", this.probing ? "true" : false)}>` +
      `${escapeHtml(tOr("status-cloud-recheck", "Re-check"))}</button>`;
    const logoutButton = who.canLogOut
      ? `<button type="button" class="qj-btn qj-btn--secondary qj-btn--small" data-action="cloud-logout" ${attr(
          "disabled",
          this.signingOut === true,
        )}>${escapeHtml(tOr("status-cloud-logout", "Log out"))}</button>`
      : "";
    return (
      `<div class="qj-status-cards">` +
      statusCard({
        key: "reach",
        title: tOr("status-cloud-reach-label", "Reachability"),
        ...reach,
        error: this.probeError,
        footButtons: recheck,
      }) +
      statusCard({
        key: "identity",
        title: tOr("status-cloud-identity-label", "Identity"),
        ...who,
        error: this.logoutError || "",
        footButtons: logoutButton,
      }) +
      `</div>`
    );
  }

  afterRender() {
    if (!this.snapshot) {
      publishSectionState(this, "probing", tOr("status-badge-checking", "checking…"));
      return;
    }
    const tone = this.snapshot.cloud_tone ?? "unknown";
    publishSectionState(this, tone, toneSection(tone));
  }
}
reactive(QjCloudStatus.prototype, ["snapshot", "probing", "probeError", "signingOut", "logoutError"]);

defineElement("qj-cloud-status", QjCloudStatus);
