#pragma once
// "onboarded.json" in the metadata folder: the user finished the set-up screen.
#include <string>

#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::gui::onboarding {

inline constexpr std::string_view kOnboardedFile = "onboarded.json";

struct OnboardedRecord {
  std::string completed_at;
  std::string app_version;
  friend bool operator==(const OnboardedRecord&, const OnboardedRecord&) = default;
};
VQ_JSON_RECORD(OnboardedRecord, req("completed_at", &OnboardedRecord::completed_at),
               req("app_version", &OnboardedRecord::app_version))

// The record exists and parses (a corrupt one is logged and counts as absent).
bool is_complete();
void mark_complete();

}  // namespace veltranquist_bridge::gui::onboarding
