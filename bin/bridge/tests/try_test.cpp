#include <veltranquist_bridge/try.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <utility>

namespace {

struct Failure {
  std::string text;
};

std::expected<int, Failure> number(bool ok) {
  if (!ok) return std::unexpected(Failure{"no number"});
  return 41;
}

std::expected<void, Failure> step(bool ok, int& ran) {
  ++ran;
  if (!ok) return std::unexpected(Failure{"step failed"});
  return {};
}

// Each VQ_TRY stops the function at its error; later steps do not run.
std::expected<int, Failure> add_one(bool first, bool second, int& ran) {
  VQ_TRY(step(first, ran));
  const int n = VQ_TRY(number(second));
  VQ_TRY(step(true, ran));
  return n + 1;
}

TEST(Try, GivesTheValueOrReturnsTheFirstError) {
  struct Case {
    bool first, second;
    int ran;
    std::expected<int, std::string> result;
  };
  const Case cases[] = {
      {true, true, 2, 42},
      {false, true, 1, std::unexpected("step failed")},
      {true, false, 1, std::unexpected("no number")},
  };
  for (const Case& c : cases) {
    int ran = 0;
    const auto r = add_one(c.first, c.second, ran);
    EXPECT_EQ(ran, c.ran);
    ASSERT_EQ(r.has_value(), c.result.has_value());
    if (r)
      EXPECT_EQ(*r, *c.result);
    else
      EXPECT_EQ(r.error().text, c.result.error());
  }
}

// Counts how it was made, and keeps a text a move would take.
struct Counted {
  std::string text = "kept";
  int copies = 0;
  Counted() = default;
  Counted(const Counted& other) : text(other.text), copies(other.copies + 1) {}
  Counted(Counted&& other) noexcept : text(std::move(other.text)), copies(other.copies) {}
};

// A temporary's value is moved out; a named result is copied and stays whole.
TEST(Try, MovesOnlyFromATemporary) {
  std::expected<Counted, Failure> named{std::in_place};
  auto run = [&]() -> std::expected<int, Failure> {
    auto moved = VQ_TRY(std::expected<Counted, Failure>(std::in_place));
    auto copied = VQ_TRY(named);
    return moved.copies * 10 + copied.copies;
  };
  EXPECT_EQ(run().value(), 1);
  EXPECT_EQ(named->text, "kept");
}

// An error of another type that converts to the function's one.
TEST(Try, ConvertsTheErrorToTheFunctionsErrorType) {
  auto run = []() -> std::expected<int, std::string> {
    const std::expected<int, const char*> failed = std::unexpected("converted");
    return VQ_TRY(failed) + 1;
  };
  EXPECT_EQ(run().error(), "converted");
}

}  // namespace
