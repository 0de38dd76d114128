#pragma once
// The C library's locale switched for one test and put back after it: the
// desktop's toolkit sets that locale from the environment at start, so code
// that runs in the desktop must give the same answers under any of them.
#include <clocale>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace veltranquist_bridge_testing {

class ScopedLocale {
 public:
  // The first of the names that the machine has installed; none active when
  // it has none of them (the test then skips).
  explicit ScopedLocale(std::initializer_list<const char*> names) : previous_(std::setlocale(LC_ALL, nullptr)) {
    for (const char* name : names) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        active_ = name;
        return;
      }
    }
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  bool active() const { return !active_.empty(); }
  const std::string& name() const { return active_; }

 private:
  std::string previous_;
  std::string active_;
};

// The Turkish locale, whose tolower leaves "I" as it is in UTF-8 and makes it
// a dotless i in ISO-8859-9.
inline ScopedLocale turkish_locale() {
  return ScopedLocale({"tr_TR.UTF-8", "tr_TR.utf8", "tr_TR", "tr_TR.ISO-8859-9"});
}

}  // namespace veltranquist_bridge_testing

// Setup generates the locales these tests switch to: missing, one fails the
// test in CI and skips it elsewhere.
#define VQ_REQUIRE_LOCALE(locale)                                                                       \
  do {                                                                                                  \
    if (!(locale).active()) {                                                                           \
      if (std::getenv("CI") != nullptr) FAIL() << "the test's locale is missing; run scripts/setup.sh"; \
      GTEST_SKIP() << "the test's locale is not installed (scripts/setup.sh generates it)";             \
    }                                                                                                   \
  } while (false)
