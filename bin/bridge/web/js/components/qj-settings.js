// The Settings pane: gateway address, folders and schedule, personal keys,
// colour scheme and the read-only security settings.
import { QjElement, reactive, defineElement } from "/assets/js/components/qj-element.js";
import { invoke } from "/assets/js/bridge.js";
import { tOr } from "/assets/js/i18n.js";
import { runAction } from "/assets/js/utils/action.js";
import { setTheme } from "/assets/js/theme.js";
import "/assets/js/components/qj-personal-keys.js";
import { gatewayDraftError, GATEWAY_ERROR_FALLBACK } from "/assets/js/utils/settings-prefs.js";
import {
  currentGateway,
  renderMalformed,
  renderPaths,
  renderAppearance,
  renderSecurity,
  renderButtons,
  renderLicensing,
} from "/assets/js/components/settings-sections.js";

export class QjSettings extends QjElement {
  constructor() {
    super();
    this.draft = null;
  }

  // Leaving the edit row removes the field and its buttons; the focus they
  // held goes to the Change button that replaces them.
  focusChangeButton() {
    requestAnimationFrame(() => {
      const lost = !document.activeElement || document.activeElement === document.body;
      if (lost) this.querySelector('[data-action="settings-gateway-change"]')?.focus();
    });
  }

  onConnect() {
    this.useSnapshot((snap) => {
      this.snapshot = snap;
    });
    this.loadPrefs();
    this.registerAction("settings-gateway-change", () => {
      this.draft = currentGateway(this.prefs, this.snapshot);
      requestAnimationFrame(() => this.querySelector("#qj-settings-gateway")?.focus());
    });
    this.registerAction("input:settings-gateway", (el) => {
      this.draft = el.value;
    });
    this.registerAction("settings-gateway-cancel", () => {
      this.draft = null;
      this.focusChangeButton();
    });
    this.registerAction("settings-gateway-save", (el) =>
      runAction(el, {
        context: tOr("settings-gateway-label", "Gateway"),
        success: tOr("toast-gateway-saved", "Gateway saved."),
        run: async () => {
          const url = String(this.draft ?? "").trim();
          const error = gatewayDraftError(url);
          if (error) throw new Error(tOr(error, GATEWAY_ERROR_FALLBACK[error]));
          await invoke("gateway.set", { url });
          this.draft = null;
          this.focusChangeButton();
          await this.loadPrefs();
        },
      }),
    );
    this.registerAction("change:settings-theme", (el) => setTheme(el.value));
    this.registerAction("settings-open-folder", (el) =>
      runAction(el, {
        run: () => invoke("openConfigFolder", {}),
        success: tOr("toast-folder-opened", "Opened the configuration folder."),
        context: tOr("settings-action-open-folder", "Open config folder"),
      }),
    );
    this.registerAction("settings-validate", (el) =>
      runAction(el, {
        run: () => invoke("validate", {}),
        success: tOr("toast-validate-ok", "Validation finished."),
        context: tOr("settings-action-validate", "Validate"),
      }),
    );
  }

  async loadPrefs() {
    try {
      this.prefs = await invoke("settings.get", {});
    } catch (err) {
      console.warn("settings read failed", err);
    }
  }

  render() {
    return (
      renderMalformed(this.prefs) +
      renderPaths(this.prefs, this.snapshot, this.draft) +
      `<qj-personal-keys data-key="personal-keys"></qj-personal-keys>` +
      renderAppearance() +
      renderSecurity(this.prefs) +
      renderButtons() +
      renderLicensing(this.snapshot)
    );
  }
}
reactive(QjSettings.prototype, ["snapshot", "prefs", "draft"]);

defineElement("qj-settings", QjSettings);
