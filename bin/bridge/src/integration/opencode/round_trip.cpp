/*
 * Compares what a configuration file says with what the client reports as loaded. check() parses
 * the file, runs the client through a callback, parses its output and passes both to compare(),
 * which collects each missing provider or policy as a loss. The outcome is a variant, so "could
 * not compare", "client failed" and "something was lost" stay apart until describe() turns them
 * into text. Passing the client run in as a function lets the comparison work without a real
 * process.
 */
#include <veltranquist_bridge/integration/opencode/round_trip.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/opencode/config.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::integration::opencode::round_trip {

using config::cat;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string member_text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(boost::json::string_view(key.data(), key.size()));
  if (!v || !v->is_string()) return {};
  return std::string(v->as_string());
}

std::vector<PolicyKey> policies_of(const boost::json::object& doc) {
  std::vector<PolicyKey> out;
  const auto* list = doc.if_contains("policies");
  if (!list || !list->is_array()) return out;
  // A malformed entry still adds a key, an empty one, so that positions here match positions in
  // the file and a reported index points at the right policy.
  for (const auto& p : list->as_array()) out.push_back(policy_key(p));
  return out;
}

bool has_member(const boost::json::object& doc, std::string_view container) {
  const auto* c = doc.if_contains(boost::json::string_view(container.data(), container.size()));
  return c && c->is_object() && c->as_object().contains(boost::json::string_view(kProvider.data(), kProvider.size()));
}

}  // namespace

std::string PolicyKey::text() const { return cat(effect, " ", action, " ", resource); }

PolicyKey policy_key(const boost::json::value& policy) {
  if (!policy.is_object()) return {};
  const auto& o = policy.as_object();
  return {member_text(o, "effect"), member_text(o, "action"), member_text(o, "resource")};
}

std::string Loss::text() const {
  if (kind == Kind::Provider) return cat("provider `", kProvider, "` from ", path.string(), " is not loaded");
  return cat("policies[", std::to_string(index), "] in ", path.string(), " is not loaded: ", policy.text());
}

WrittenConfig written_config(const Path& path, const boost::json::object& document) {
  return {path, policies_of(document), has_member(document, "providers")};
}

Compared compare(const std::vector<WrittenConfig>& written, const boost::json::object& loaded) {
  const auto loaded_policies = policies_of(loaded);
  // If "providers" is present in the loaded document it alone decides; "provider" is looked at
  // only when it is absent.
  const bool provider_loaded =
      loaded.contains("providers") ? has_member(loaded, "providers") : has_member(loaded, "provider");
  Losses losses;
  for (const auto& w : written) {
    if (!provider_loaded && w.has_provider) losses.push_back({Loss::Kind::Provider, w.path, 0, {}});
    // Policies must appear in the same relative order, with extra loaded ones allowed between
    // them. For written A, B and loaded B, A, the search finds A at 1 and goes on from 2, so B is
    // reported as lost with index 1. A policy that is not found leaves `from` where it was, so the
    // ones after it still get their chance. A policy written twice must also be loaded twice.
    std::size_t from = 0;
    for (std::size_t i = 0; i < w.policies.size(); ++i) {
      std::size_t at = from;
      while (at < loaded_policies.size() && !(loaded_policies[at] == w.policies[i])) ++at;
      if (at < loaded_policies.size()) {
        from = at + 1;
      } else {
        losses.push_back({Loss::Kind::Policy, w.path, i, w.policies[i]});
      }
    }
  }
  if (losses.empty()) return Verified{};
  return losses;
}

RoundTrip check(const Path& source, const std::function<client::ClientRun()>& run) {
  // The extension must match exactly, so a ".jsonc" file is not compared.
  if (source.extension() != ".json") return NothingToCompare{};
  auto text = fsutil::read_optional(source);
  if (!text || !*text) return NothingToCompare{};
  std::string_view body = **text;
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  auto parsed = veltranquist_json::parse_raw(body);
  if (!parsed || !parsed->is_object()) return NothingToCompare{};
  // Everything that can end in NothingToCompare comes before this, so the client is not started
  // for nothing.
  const std::vector<WrittenConfig> written{written_config(source, parsed->as_object())};

  auto outcome = run();
  if (std::holds_alternative<client::NotFound>(outcome)) return OpenCodeNotFound{};
  if (auto* e = std::get_if<client::ClientProbeError>(&outcome)) return std::move(*e);
  // Only a view into `outcome`, which must stay alive and unchanged until the text is parsed.
  std::string_view out = std::get<std::string>(outcome);
  // Skips whatever the client prints ahead of the first brace. With no brace the text goes to the
  // parser as it is, and anything but an object ends as NotJson.
  if (auto brace = out.find('{'); brace != std::string_view::npos) out.remove_prefix(brace);
  auto loaded = veltranquist_json::parse_raw(out);
  if (!loaded || !loaded->is_object()) {
    return client::ClientProbeError{client::ClientProbeError::Kind::NotJson,
                                    loaded ? std::string("not a JSON object") : loaded.error().message(), 0};
  }
  auto compared = compare(written, loaded->as_object());
  // Compared and RoundTrip are separate variants, so the result is unpacked and wrapped again.
  if (auto* l = std::get_if<Losses>(&compared)) return std::move(*l);
  return Verified{};
}

RoundTrip probe_round_trip() {
  const Path source = managed_provider_source().value_or(opencode_json_path());
  return check(source, [] {
    static const std::string kArgs[] = {"debug", "config"};
    return client::run_client(kArgs, 20);
  });
}

std::string describe(const RoundTrip& result) {
  struct Text {
    std::string operator()(const OpenCodeNotFound&) const { return "OpenCode not found"; }
    std::string operator()(const NothingToCompare&) const { return "nothing to compare"; }
    std::string operator()(const client::ClientProbeError& e) const { return e.message(); }
    std::string operator()(const Verified&) const { return "verified"; }
    std::string operator()(const Losses& losses) const {
      std::string joined;
      for (const auto& l : losses) joined += (joined.empty() ? "" : "; ") + l.text();
      return joined;
    }
  };
  // std::visit needs an overload for each alternative, so a new kind of result does not compile
  // until it has its text here.
  return std::visit(Text{}, result);
}

}  // namespace veltranquist_bridge::integration::opencode::round_trip
