// The host ids the page knows; the native host list is the source and this
// list must equal it.
export const HOST_ID = Object.freeze({
  CLAUDE_CODE: "claude-code",
  CLAUDE_DESKTOP: "claude-desktop",
  CODEX: "codex",
  CODEX_CLI: "codex-cli",
  OPENCODE: "opencode",
  OPENCODE_CLI: "opencode-cli",
  HERMES: "hermes",
});

export const HOST_IDS = Object.freeze(Object.values(HOST_ID));
