/*
 * Turns the lines gathered by the checks into an overall verdict and a printable text, with
 * Report::add as the single way for a check to add a line.
 */
#include <veltranquist_bridge/validate/report.hpp>

#include <veltranquist_bridge/brand.hpp>

namespace veltranquist_bridge::validate::report {

Tone tone_of(CheckLevel level) {
  switch (level) {
    case CheckLevel::Ok: return Tone::Ok;
    case CheckLevel::Warn: return Tone::Warn;
    case CheckLevel::Fail: return Tone::Err;
    case CheckLevel::Info: return Tone::Unknown;
  }
  // Reached only by a value outside the enumeration, as the switch names all four levels.
  return Tone::Unknown;
}

verdict::Verdict<ValidationCode> ValidationReport::verdict() const {
  // Starts at the lowest tone, so a report without lines is healthy. Info lines raise the tone to
  // Unknown, which is still below Warn and leaves the code at Healthy.
  Tone tone = Tone::Ok;
  for (const auto& l : lines) tone = Tone::worst(tone, tone_of(l.level));
  const ValidationCode code = tone == Tone::Err    ? ValidationCode::Failing
                              : tone == Tone::Warn ? ValidationCode::Attention
                                                   : ValidationCode::Healthy;
  return {tone, code};
}

std::string ValidationReport::rendered() const {
  std::string out = std::string(brand::get().slug) + " validate\n";
  for (const auto& l : lines) {
    // The tags are all nine characters wide, so the labels line up.
    const char* tag = l.level == CheckLevel::Ok     ? "  [ok]   "
                      : l.level == CheckLevel::Warn ? "  [warn] "
                      : l.level == CheckLevel::Fail ? "  [fail] "
                                                    : "         ";
    out += tag + l.label + ": " + l.value + "\n";
  }
  // Warnings do not count here: a report with only warnings ends in "Result: OK".
  out += any_failed ? "\nResult: FAIL — one or more critical checks did not pass.\n" : "\nResult: OK\n";
  return out;
}

void Report::add(CheckLevel level, std::string label, std::string value) {
  report_.lines.push_back({level, std::move(label), std::move(value)});
  if (level == CheckLevel::Fail) report_.any_failed = true;
}

}  // namespace veltranquist_bridge::validate::report
