// The Agents pane's problem banner: the first listed agent that waits on the
// user, with the one button that fixes it.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { statusOf } from "/assets/js/utils/verdict.js";

const BANNER_TITLES = {
  "needs-approval": ["agents-banner-needs-approval", "{ $name } needs your approval"],
  "approval-expired": ["agents-banner-approval-expired", "The approval for { $name } expired"],
  "needs-admin-approval": ["agents-banner-needs-admin-approval", "{ $name } needs an administrator's approval"],
  "not-set-up": ["agents-banner-not-set-up", "{ $name } is not set up"],
  "needs-reapply": ["agents-banner-needs-reapply", "{ $name } needs its profile applied again"],
  "restart-needed": ["agents-banner-restart-needed", "Restart { $name } to finish"],
  down: ["agents-banner-down", "{ $name } cannot reach the local proxy"],
};
const BANNER_OTHER = ["agents-banner-attention", "{ $name } needs attention"];

// Listed hosts in a warn or err state that have a recommended action.
export function waitingHosts(listed) {
  return listed.filter((host) => {
    const status = statusOf(host);
    return (status.tone === "warn" || status.tone === "err") && Boolean(status.action);
  });
}

export function bannerTitle(state, name) {
  const [key, fallback] = BANNER_TITLES[state] ?? BANNER_OTHER;
  return tOr(key, fallback, { name });
}

// The banner markup, or "" when nobody waits. `busy` is true while a fix runs.
export function renderProblemBanner(listed, busy) {
  const waiting = waitingHosts(listed);
  if (!waiting.length) return "";
  const lead = waiting[0];
  const status = statusOf(lead);
  const name = lead.display_name || lead.id;
  const others = waiting.length - 1;
  let detail = status.reason || "";
  if (others > 0) {
    const more = tOr(
      "agents-banner-more",
      "{ $count ->\n[one] and one more agent needs attention\n*[other] and { $count } more agents need attention\n}",
      { count: others },
    );
    detail = detail ? `${detail} · ${more}` : more;
  }
  const label = busy ? tOr("agent-action-working", "Working…") : status.action.label;
  return (
    `<div class="qj-agents-banner qj-agents-banner--${escapeHtml(status.tone)}" role="alert" data-key="problem-banner">` +
    `<div class="qj-agents-banner__text"><strong class="qj-agents-banner__title">${escapeHtml(
      bannerTitle(status.state, name),
    )}</strong>` +
    (detail ? `<span class="qj-agents-banner__detail">${escapeHtml(detail)}</span>` : "") +
    `</div><button type="button" class="qj-btn qj-btn--primary" data-action="banner-fix" ` +
    `${attr("data-host-id", lead.id)} ${attr("data-kind", status.action.code)} ${attr("disabled", busy)} ` +
    `${attr("aria-busy", busy ? "true" : false)}>${escapeHtml(label)}</button></div>`
  );
}
