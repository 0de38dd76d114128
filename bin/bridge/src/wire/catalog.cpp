/*
 * Turns the model catalog's provider groups into the payload the page reads. The
 * `InferenceCatalogPayload` constructor converts each group, counts the models and derives the
 * verdict from freshness and count. Freshness has a handwritten JSON form because its fields
 * depend on which state it holds.
 */
#include <veltranquist_bridge/wire/catalog.hpp>

#include <veltranquist_bridge/gateway/model_view.hpp>

namespace veltranquist_bridge::wire::catalog {

CatalogProviderPayload CatalogProviderPayload::from(const CatalogGroup& group) {
  CatalogProviderPayload out{.name = group.name,
                             .clients = {},
                             .configured = group.configured,
                             .models = group.models,
                             .config_issue = group.config_issue};
  // Clients travel as their text tags, not as enumeration values.
  for (const auto family : group.clients) out.clients.emplace_back(family.tag());
  return out;
}

// The count matters only for a fresh catalog; the other two states are settled before it is looked
// at.
Verdict<CatalogCode> CatalogFreshnessPayload::verdict(std::uint64_t total) const {
  if (std::holds_alternative<Unknown>(state)) return {Tone::Unknown, CatalogCode::Waiting};
  if (std::holds_alternative<Stale>(state)) return {Tone::Warn, CatalogCode::Stale};
  return total == 0 ? Verdict<CatalogCode>{Tone::Warn, CatalogCode::Empty}
                    : Verdict<CatalogCode>{Tone::Ok, CatalogCode::Ready};
}

void vq_json_write(veltranquist_json::Writer& w, const CatalogFreshnessPayload& freshness) {
  w.begin_object();
  w.key("state");
  if (std::holds_alternative<CatalogFreshnessPayload::Unknown>(freshness.state)) {
    w.string("unknown");
  } else if (std::holds_alternative<CatalogFreshnessPayload::Fresh>(freshness.state)) {
    w.string("fresh");
  } else {
    // `Stale` is the only alternative left here; a new one would need its own branch above, as
    // `std::get` throws on a mismatch.
    const auto& stale = std::get<CatalogFreshnessPayload::Stale>(freshness.state);
    w.string("stale");
    w.key("since_unix");
    w.uint64(stale.since_unix);
    w.key("error");
    w.string(stale.error);
  }
  w.end_object();
}

void vq_json_read(veltranquist_json::tag<CatalogFreshnessPayload>, const veltranquist_json::Value& v,
                  CatalogFreshnessPayload&) {
  v.fail("catalog payloads are written only");
}

InferenceCatalogPayload::InferenceCatalogPayload(const std::vector<CatalogGroup>& groups,
                                                 CatalogFreshnessPayload freshness_in,
                                                 std::optional<std::uint64_t> fetched_at)
    : desktop_models(gateway::model_view::claude_models(groups)),
      freshness(std::move(freshness_in)),
      fetched_at_unix(fetched_at) {
  for (const auto& group : groups) {
    // Unconfigured groups are listed but not counted: three models in a configured group and two
    // in an unconfigured one give two providers and a total of 3.
    if (group.configured) total += group.models.size();
    providers.push_back(CatalogProviderPayload::from(group));
  }
  // Has to follow the loop, which completes `total`. It reads the member, since `freshness_in` has
  // been moved from.
  verdict = freshness.verdict(total);
}

}  // namespace veltranquist_bridge::wire::catalog
