// The inference model catalog as the Status pane shows it.
import { tOr } from "/assets/js/i18n.js";
import { fmtRelative } from "/assets/js/utils/format.js";

const EMPTY_CATALOG = Object.freeze({
  providers: [],
  total: 0,
  desktop_models: [],
  freshness: { state: "unknown" },
  verdict: { tone: "unknown", code: "waiting" },
  fetched_at_unix: null,
});

export function catalogOf(snap) {
  const catalog = snap?.inference_catalog;
  return catalog && typeof catalog === "object" ? { ...EMPTY_CATALOG, ...catalog } : EMPTY_CATALOG;
}

export function modelCount(total) {
  const n = Number(total) || 0;
  return `${n} ${n === 1 ? "model" : "models"}`;
}

// The stale warning ("" unless the catalog is stale): it keeps its models and warns.
export function staleLine(catalog) {
  if (catalog.verdict?.code !== "stale") return "";
  const error = catalog.freshness?.error ?? "";
  return tOr("status-proxy-endpoints-stale", "Model list from { $ago } — refreshing failed: { $error }", {
    ago: fmtRelative(catalog.fetched_at_unix),
    error,
  });
}

export function providerRows(catalog) {
  return (Array.isArray(catalog.providers) ? catalog.providers : [])
    .filter((p) => p && typeof p === "object")
    .map((p) => ({
      name: p.name ?? "",
      clients: (Array.isArray(p.clients) ? p.clients : []).join(", "),
      models: Array.isArray(p.models) ? p.models.filter((m) => typeof m === "string") : [],
      configured: p.configured === true,
      issue:
        p.configured === true
          ? ""
          : p.config_issue || tOr("status-proxy-provider-unconfigured", "Not configured on the gateway"),
    }));
}
