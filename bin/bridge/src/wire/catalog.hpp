#pragma once
// The inference model catalog as the page shows it inside the state payload:
// one entry per provider group, the model count, the Claude-family models
// Claude Desktop is offered, and how current the catalog is.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/record.hpp>

// Only referred to here; the conversions in catalog.cpp read the groups.
namespace veltranquist_bridge::gateway::model_view {
struct CatalogGroup;
}

namespace veltranquist_bridge::wire::catalog {

using gateway::model_view::CatalogGroup;
using verdict::CatalogCode;
using verdict::Tone;
using verdict::Verdict;

// One provider group, field by field.
struct CatalogProviderPayload {
  std::string name;
  std::vector<std::string> clients;  // "claude", "openai", "gemini"
  bool configured = false;
  std::vector<std::string> models;
  std::optional<std::string> config_issue;

  static CatalogProviderPayload from(const CatalogGroup& group);

  bool operator==(const CatalogProviderPayload&) const = default;
};
VQ_JSON_RECORD(CatalogProviderPayload, req("name", &CatalogProviderPayload::name),
               req("clients", &CatalogProviderPayload::clients), req("configured", &CatalogProviderPayload::configured),
               req("models", &CatalogProviderPayload::models),
               opt("config_issue", &CatalogProviderPayload::config_issue).with_null())

// Tagged by "state": {"state": "unknown"}, {"state": "fresh"}, or
// {"state": "stale", "since_unix", "error"}.
struct CatalogFreshnessPayload {
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  struct Fresh {
    bool operator==(const Fresh&) const = default;
  };
  struct Stale {
    std::uint64_t since_unix = 0;  // since when the fetches fail
    std::string error;             // the last fetch error
    bool operator==(const Stale&) const = default;
  };
  std::variant<Unknown, Fresh, Stale> state;

  // Unknown: waiting; fresh: empty without models in configured groups, else
  // ready; stale: stale whatever the count.
  Verdict<CatalogCode> verdict(std::uint64_t total) const;

  bool operator==(const CatalogFreshnessPayload&) const = default;
};
void vq_json_write(veltranquist_json::Writer& w, const CatalogFreshnessPayload& freshness);
// Payloads are only written; reading one is refused.
void vq_json_read(veltranquist_json::tag<CatalogFreshnessPayload>, const veltranquist_json::Value& v,
                  CatalogFreshnessPayload& out);
inline constexpr std::string_view vq_json_expected(veltranquist_json::tag<CatalogFreshnessPayload>) {
  return "a catalog freshness";
}

struct InferenceCatalogPayload {
  std::vector<CatalogProviderPayload> providers;  // in the catalog's order
  std::uint64_t total = 0;                        // model entries of the configured groups
  std::vector<std::string> desktop_models;        // the catalog's Claude-family model ids
  CatalogFreshnessPayload freshness;
  Verdict<CatalogCode> verdict{Tone::Unknown, CatalogCode::Waiting};
  std::optional<std::uint64_t> fetched_at_unix;

  InferenceCatalogPayload() = default;
  InferenceCatalogPayload(const std::vector<CatalogGroup>& groups, CatalogFreshnessPayload freshness,
                          std::optional<std::uint64_t> fetched_at_unix);

  bool operator==(const InferenceCatalogPayload&) const = default;
};
VQ_JSON_RECORD(InferenceCatalogPayload, req("providers", &InferenceCatalogPayload::providers),
               req("total", &InferenceCatalogPayload::total),
               req("desktop_models", &InferenceCatalogPayload::desktop_models),
               req("freshness", &InferenceCatalogPayload::freshness), req("verdict", &InferenceCatalogPayload::verdict),
               opt("fetched_at_unix", &InferenceCatalogPayload::fetched_at_unix).with_null())

}  // namespace veltranquist_bridge::wire::catalog
