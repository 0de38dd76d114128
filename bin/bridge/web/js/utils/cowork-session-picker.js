// The organisation picker for Cowork sessions: a modal dialog at body level.
import { invoke } from "/assets/js/bridge.js";
import { t, tOr } from "/assets/js/i18n.js";
import { escapeHtml, attr } from "/assets/js/utils/escape.js";
import { trapTab, holdBackgroundInert } from "/assets/js/utils/focus-trap.js";

function markup(sessions) {
  const title = tOr("cowork-picker-title", "Choose a Cowork organization");
  const hint = tOr("cowork-picker-hint", "Choose the organization to sync into.");
  const items = sessions.length
    ? sessions
        .map(
          (s, i) =>
            `<li><button type="button" class="qj-cowork-picker__choice" ${attr("data-index", String(i))}>` +
            `<span class="qj-cowork-picker__org">${escapeHtml(s.org || s.path)}</span>` +
            `<span class="qj-cowork-picker__path">${escapeHtml(s.path)}</span></button></li>`,
        )
        .join("")
    : `<li class="qj-cowork-picker__empty">${escapeHtml(
        tOr("cowork-picker-empty", "No Cowork organizations were found on this computer."),
      )}</li>`;
  return (
    `<div class="qj-modal-scrim qj-cowork-picker__scrim" data-picker-cancel></div>` +
    `<div class="qj-modal-panel qj-cowork-picker__panel" role="dialog" aria-modal="true" aria-labelledby="qj-cowork-picker-title">` +
    `<h2 id="qj-cowork-picker-title">${escapeHtml(title)}</h2>` +
    `<p class="qj-cowork-picker__hint">${escapeHtml(hint)}</p>` +
    `<ul class="qj-cowork-picker__list">${items}</ul>` +
    `<div class="qj-cowork-picker__foot"><button type="button" class="qj-btn qj-btn--secondary" data-picker-cancel>` +
    `${escapeHtml(tOr("cowork-picker-cancel", "Cancel"))}</button></div></div>`
  );
}

// Resolves true once a session was chosen, false when cancelled; rejects when
// listing or choosing fails.
export async function pickCoworkSession() {
  const reply = await invoke("cowork.sessions", {});
  const sessions = Array.isArray(reply?.sessions) ? reply.sessions.filter((s) => s && typeof s.path === "string") : [];
  const opener = document.activeElement;
  const host = document.createElement("div");
  host.className = "qj-cowork-picker";
  host.innerHTML = markup(sessions);
  document.body.appendChild(host);
  // The picker opens over the agent drawer; closing it leaves the page inert
  // as the drawer had it.
  const releaseBackground = holdBackgroundInert(host);
  const panel = host.querySelector('[role="dialog"]');

  return new Promise((resolve, reject) => {
    let busy = false;
    const finish = () => {
      window.removeEventListener("keydown", onKey, true);
      host.remove();
      releaseBackground();
      if (opener && opener.isConnected && typeof opener.focus === "function") opener.focus();
    };
    // On the window, ahead of the drawer's own handler on the document: the
    // topmost dialog owns Escape and Tab.
    const onKey = (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        ev.stopPropagation();
        if (!busy) {
          finish();
          resolve(false);
        }
      } else if (ev.key === "Tab") {
        ev.stopPropagation();
        if (trapTab(ev, panel)) ev.preventDefault();
      }
    };
    window.addEventListener("keydown", onKey, true);
    host.addEventListener("click", async (ev) => {
      if (busy) return;
      const target = ev.target instanceof Element ? ev.target : null;
      if (target?.closest("[data-picker-cancel]")) {
        finish();
        resolve(false);
        return;
      }
      const choice = target?.closest("[data-index]");
      if (!choice) return;
      const session = sessions[Number(choice.getAttribute("data-index"))];
      if (!session) return;
      busy = true;
      host.querySelectorAll("button").forEach((b) => {
        b.disabled = true;
      });
      try {
        await invoke("cowork.chooseSession", { path: session.path });
        finish();
        resolve(true);
      } catch (err) {
        finish();
        reject(err);
      }
    });
    (panel.querySelector("button") ?? panel).focus();
  });
}
