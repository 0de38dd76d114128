#pragma once
// The report of `validate`: labelled lines at four levels, of which only
// `fail` is critical, its verdict and its text form.
#include <cstdint>
#include <string>
#include <vector>

#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::validate::report {

using verdict::Tone;
using verdict::ValidationCode;

enum class CheckLevel : std::uint8_t { Ok = 0, Warn = 1, Fail = 2, Info = 3 };
VQ_JSON_ENUM(CheckLevel, P{CheckLevel::Ok, "ok"}, P{CheckLevel::Warn, "warn"}, P{CheckLevel::Fail, "fail"},
             P{CheckLevel::Info, "info"})

// ok → ok, warn → warn, fail → err, info → unknown.
Tone tone_of(CheckLevel level);

struct CheckLine {
  CheckLevel level = CheckLevel::Ok;
  std::string label;
  std::string value;
  bool operator==(const CheckLine&) const = default;
};

struct ValidationReport {
  std::vector<CheckLine> lines;
  bool any_failed = false;

  // The most severe tone of the lines; err is failing, warn attention, else healthy.
  verdict::Verdict<ValidationCode> verdict() const;
  // "{slug} validate\n", one tagged line each, then the result line.
  std::string rendered() const;
};

// What the checks write into.
class Report {
 public:
  void ok(std::string label, std::string value) { add(CheckLevel::Ok, std::move(label), std::move(value)); }
  void warn(std::string label, std::string value) { add(CheckLevel::Warn, std::move(label), std::move(value)); }
  void fail(std::string label, std::string value) { add(CheckLevel::Fail, std::move(label), std::move(value)); }
  void info(std::string label, std::string value) { add(CheckLevel::Info, std::move(label), std::move(value)); }

  ValidationReport finish() && { return std::move(report_); }
  const ValidationReport& current() const { return report_; }

 private:
  void add(CheckLevel level, std::string label, std::string value);
  ValidationReport report_;
};

}  // namespace veltranquist_bridge::validate::report

namespace veltranquist_bridge::verdict {
template <>
struct Texts<validate::report::CheckLevel> {
  static constexpr std::array<std::string_view, 4> values{"ok", "warn", "fail", "info"};
};
}  // namespace veltranquist_bridge::verdict

namespace veltranquist_bridge::validate::report {
VQ_JSON_RECORD(CheckLine, req("level", &CheckLine::level), req("label", &CheckLine::label),
               req("value", &CheckLine::value))
}  // namespace veltranquist_bridge::validate::report
