/*
 * Keeps a JSON record on disk that says set-up was finished, and reads it back. Both directions go
 * through the shared sentinel helpers of first_run::record and the same OnboardedRecord shape.
 */
#include <veltranquist_bridge/gui/onboarding.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gui/first_run/record.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::gui::onboarding {

namespace record = first_run::record;

bool is_complete() {
  const auto text = record::read_sentinel(kOnboardedFile);
  if (!text) return false;
  auto parsed = veltranquist_json::from_str<OnboardedRecord>(*text);
  if (!parsed) {
    obs::warn("veltranquist_bridge::gui::onboarding", "onboarding sentinel is corrupt; treating as absent",
              {{"error", parsed.error().message()}});
    return false;
  }
  // Parsing is the whole test: app_version is not compared with the running version, so a record
  // left by another version still counts.
  return true;
}

// Returns nothing, so a caller learns whether the record was stored only by asking is_complete().
void mark_complete() {
  record::write_sentinel(
      kOnboardedFile,
      []() -> std::optional<std::string> {
        OnboardedRecord r{record::completed_at_text(std::chrono::system_clock::now()),
                          std::string(brand::get().version)};
        // A serializer exception becomes an empty result here instead of passing through
        // write_sentinel.
        try {
          return veltranquist_json::to_string_pretty(r);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      },
      {"no metadata dir; onboarding sentinel not written", "onboarding: sentinel parent mkdir failed",
       "onboarding: sentinel serialize failed", "onboarding: sentinel write failed"});
}

}  // namespace veltranquist_bridge::gui::onboarding
