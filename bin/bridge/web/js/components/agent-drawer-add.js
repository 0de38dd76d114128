// Add mode of the agent drawer: every agent the account enables, each with the
// one control that fits it.
import { t, tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { isSetUp } from "/assets/js/utils/verdict.js";
import { isAppMissing } from "/assets/js/utils/agent-drawer-actions.js";
import { hostLogo, workingLabel } from "/assets/js/components/agent-drawer-parts.js";

function itemControl(host, state) {
  if (isSetUp(host)) {
    return `<span class="qj-badge qj-badge--ok">${escapeHtml(tOr("agents-add-added", "Added"))}</span>`;
  }
  const running = state.busyHost === host.id;
  const disabled = attr("disabled", Boolean(state.busyHost));
  const busy = attr("aria-busy", running ? "true" : false);
  if (isAppMissing(host)) {
    const download = host.download_url
      ? `<button type="button" class="qj-btn qj-btn--secondary" data-action="drawer-download" ${attr(
          "data-host-id",
          host.id,
        )} ${attr("title", host.download_url)} ${disabled}>${escapeHtml(
          running && state.busyKind === "download" ? workingLabel() : `${tOr("host-action-download", "Download")} ↗`,
        )}</button>`
      : "";
    return (
      download +
      `<button type="button" class="qj-btn qj-btn--secondary" data-action="drawer-turn-off" ${attr(
        "data-host-id",
        host.id,
      )} ${disabled} ${busy}>${escapeHtml(
        running && state.busyKind === "turn-off" ? workingLabel() : tOr("agent-action-turn-off", "Turn off"),
      )}</button>`
    );
  }
  return (
    `<button type="button" class="qj-btn qj-btn--primary" data-action="drawer-add" ${attr("data-host-id", host.id)} ` +
    `${disabled} ${busy}>${escapeHtml(running ? workingLabel() : tOr("agent-action-add", "Add"))}</button>`
  );
}

function itemNote(host) {
  if (!isSetUp(host) && isAppMissing(host)) {
    return tOr("agent-reason-app-missing", "The application is not installed on this computer");
  }
  return host.description || "";
}

// The body of add mode; `state` is {hosts, gated, busyHost, busyKind}.
export function renderAddBody(state) {
  const lede = `<p class="qj-agent-drawer__lede" data-key="lede">${escapeHtml(
    tOr("agents-add-lede", "Agents your organisation enables for this computer."),
  )}</p>`;
  const provisional = state.gated
    ? ""
    : `<p class="qj-agent-drawer__note" data-key="provisional">${escapeHtml(
        tOr("agents-add-provisional", "This list may change once the next sync finishes."),
      )}</p>`;
  const hosts = state.hosts ?? [];
  if (!hosts.length) {
    return (
      lede +
      provisional +
      `<p class="qj-muted" data-key="empty">${escapeHtml(
        tOr("agents-add-empty", "Your gateway enables no agents for this computer."),
      )}</p>`
    );
  }
  const items = hosts
    .map((host) => {
      const kind = host.kind ? t(`agent-kind-${host.kind}`) ?? host.kind : "";
      const note = itemNote(host);
      const meta = [kind, note].filter(Boolean).join(" · ");
      return (
        `<li class="qj-agent-drawer__item" ${attr("data-key", host.id)} ${attr("data-host-id", host.id)} ` +
        `data-added="${isSetUp(host) ? "true" : "false"}">` +
        hostLogo(host, "qj-agent-drawer__item-logo") +
        `<div class="qj-agent-drawer__item-text"><span class="qj-agent-drawer__item-name">${escapeHtml(
          host.display_name || host.id,
        )}</span><span class="qj-agent-drawer__item-meta">${escapeHtml(meta)}</span></div>` +
        `<div class="qj-agent-drawer__item-control">${itemControl(host, state)}</div></li>`
      );
    })
    .join("");
  return lede + provisional + `<ul class="qj-agent-drawer__items" data-key="items">${items}</ul>`;
}
