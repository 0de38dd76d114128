// What the item list shows instead of items: loading, signed out or
// verifying, a failed fetch, or an empty kind.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";

const EMPTY_FALLBACK = {
  plugins: "No plugins yet",
  skills: "No skills yet",
  hooks: "No hooks yet",
  mcp: "No MCP servers yet",
  agents: "No agents yet",
  rules: "No rules yet",
  artifacts: "No artifacts yet",
};

const IDLE = {
  "signed-out": ["marketplace-signin-required", "Sign in to see what your organisation offers."],
  "gateway-unreachable": [
    "marketplace-unreachable",
    "The gateway is unreachable, so the marketplace cannot be loaded right now.",
  ],
};
const IDLE_OTHER = ["marketplace-verifying", "Verifying your sign-in…"];

function retryButton() {
  return `<button type="button" class="qj-btn qj-btn--secondary" data-action="mkt-retry">${escapeHtml(
    tOr("marketplace-retry", "Try again"),
  )}</button>`;
}

// The placeholder of a list whose state is not "ok".
export function renderStatePlaceholder(view) {
  if (view.state === "loading") {
    const rows = Array.from({ length: 4 }, (_, i) => `<li class="qj-mkt-list__skeleton qj-skeleton" data-key="sk${i}"></li>`);
    return `<ul class="qj-mkt-list__placeholder" aria-busy="true" data-key="loading">${rows.join("")}</ul>`;
  }
  if (view.state === "error") {
    return (
      `<div class="qj-mkt-list__placeholder qj-mkt-list__placeholder--error" role="alert" data-key="error">` +
      `<h3>${escapeHtml(tOr("marketplace-error-title", "The marketplace could not be loaded"))}</h3>` +
      `<p>${escapeHtml(view.error || "")}</p>${retryButton()}</div>`
    );
  }
  const [key, fallback] = IDLE[view.reason] ?? IDLE_OTHER;
  return `<div class="qj-mkt-list__placeholder" data-key="idle"><p>${escapeHtml(tOr(key, fallback))}</p></div>`;
}

// A failed refresh above a list that stays on screen.
export function renderRefreshError(error) {
  return (
    `<div class="qj-mkt-list__notice" role="alert" data-key="refresh-error"><span>${escapeHtml(
      tOr("marketplace-refresh-error", "Refreshing the marketplace failed: { $error }", { error }),
    )}</span>${retryButton()}</div>`
  );
}

// No items left for the kind (or the search).
export function renderEmpty(view) {
  if (view.search) {
    return `<div class="qj-mkt-list__placeholder" data-key="no-matches"><p>${escapeHtml(
      tOr("marketplace-no-matches", "No items match your search."),
    )}</p></div>`;
  }
  const title = tOr(`marketplace-empty-${view.kind}`, EMPTY_FALLBACK[view.kind] ?? "Nothing here yet");
  const body =
    view.reason === "never-synced"
      ? `<p>${escapeHtml(
          tOr("marketplace-empty-never-synced", "Nothing has been synced from the gateway yet."),
        )}</p><button type="button" class="qj-btn qj-btn--primary" data-action="mkt-empty-sync" ${attr(
          "disabled",
          view.syncing === true,
        )}>${escapeHtml(
          tOr("sync-button", "Sync now"),
        )}</button>`
      : `<p>${escapeHtml(tOr("marketplace-empty-synced", "Your gateway offers nothing of this kind yet."))}</p>`;
  return `<div class="qj-mkt-list__placeholder" data-key="empty"><h3>${escapeHtml(title)}</h3>${body}</div>`;
}
