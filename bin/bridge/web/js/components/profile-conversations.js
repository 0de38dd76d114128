// The Account pane's conversations card.
import { tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { fmtCompact, fmtAgoIso } from "/assets/js/utils/profile-format.js";
import { card } from "/assets/js/components/profile-identity.js";

function dash(value) {
  return value === undefined || value === null || value === "" ? "—" : String(value);
}

function group(key, titleKey, fallback, entries) {
  const list = Array.isArray(entries) ? entries.slice(0, 5) : [];
  const body = list.length
    ? `<ul>${list
        .map(
          (e, i) =>
            `<li ${attr("data-key", String(i))}><span>${escapeHtml(dash(e.name))}</span>` +
            `<span>${escapeHtml(fmtCompact(e.conversations))}</span><span>${escapeHtml(
              fmtCompact(e.ai_requests),
            )} req</span></li>`,
        )
        .join("")}</ul>`
    : `<p class="qj-muted">${escapeHtml(tOr("profile-none", "None"))}</p>`;
  return (
    `<div class="qj-profile-conv__group" ${attr("data-key", key)}><h4>${escapeHtml(tOr(titleKey, fallback))}</h4>${body}</div>`
  );
}

export function renderConversationsCard(profile) {
  const conv = profile.usage?.conversations;
  if (!conv || typeof conv !== "object") {
    return card(
      "conversations",
      "profile-section-conversations",
      "Conversations",
      `<p class="qj-muted">${escapeHtml(tOr("profile-conversations-empty", "No conversations yet."))}</p>`,
    );
  }
  const recent = Array.isArray(conv.recent) ? conv.recent.slice(0, 5) : [];
  const recentMarkup = recent.length
    ? `<div class="qj-profile-conv__group" data-key="recent"><h4>${escapeHtml(
        tOr("profile-group-recent", "Recent"),
      )}</h4><ul>${recent
        .map(
          (r, i) =>
            `<li ${attr("data-key", String(i))}><code>${escapeHtml(String(r.context_id ?? "").slice(0, 12))}</code>` +
            `<span>${escapeHtml(dash(r.model))}</span><span>${escapeHtml(dash(r.agent_name))}</span>` +
            `<span>${escapeHtml(fmtCompact(r.ai_requests))} req</span>` +
            `<span class="qj-muted">${escapeHtml(fmtAgoIso(r.last_activity))}</span></li>`,
        )
        .join("")}</ul></div>`
    : "";
  const count =
    `<p class="qj-profile-conv__count" data-key="count">${escapeHtml(
      `${fmtCompact(conv.total_conversations)} conversations · ${fmtCompact(conv.total_ai_requests)} requests`,
    )}</p>`;
  return card(
    "conversations",
    "profile-section-conversations",
    "Conversations",
    count +
      `<div class="qj-profile-conv">${group("by-model", "profile-group-by-model", "By model", conv.by_model)}` +
      `${group("by-agent", "profile-group-by-agent", "By agent", conv.by_agent)}${recentMarkup}</div>`,
  );
}
