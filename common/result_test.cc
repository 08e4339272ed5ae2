// The unwrap macros: values come out, errors go up unchanged.
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace common {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<std::unique_ptr<int>> boxed(int value) {
  if (value < 0) return fail("negative");
  return std::make_unique<int>(value);
}

// Declares with the macro, and runs no further after a failure.
Result<int> sum_of_digits(char a, char b, int& steps) {
  COMMON_ASSIGN_OR_RETURN(const int first, parse_digit(a));
  ++steps;
  COMMON_ASSIGN_OR_RETURN(int second, parse_digit(b));
  ++steps;
  return first + second;
}

// Assigns to existing places: a variable and a member.
Result<std::string> assign_existing(char c) {
  int digit = -1;
  std::pair<int, int> pair{0, 0};
  COMMON_ASSIGN_OR_RETURN(digit, parse_digit(c));
  COMMON_ASSIGN_OR_RETURN(pair.second, parse_digit(c));
  return std::to_string(digit) + "," + std::to_string(pair.second);
}

// Moves a move-only value out; an error of another value type passes up.
Result<int> unbox(int value) {
  COMMON_ASSIGN_OR_RETURN(std::unique_ptr<int> box, boxed(value));
  return *box * 2;
}

Status check_digit(char c) {
  COMMON_TRY(parse_digit(c));
  return {};
}

TEST(ResultMacros, AssignOrReturn) {
  struct Case {
    char a;
    char b;
    int steps;
    const char* error;  // nullptr: succeeds with a + b
  } cases[] = {
      {'3', '4', 2, nullptr},
      {'x', '4', 0, "not a digit: x"},
      {'3', 'y', 1, "not a digit: y"},
  };
  for (const Case& c : cases) {
    int steps = 0;
    Result<int> sum = sum_of_digits(c.a, c.b, steps);
    EXPECT_EQ(steps, c.steps) << c.a << c.b;
    if (c.error == nullptr) {
      ASSERT_TRUE(sum.ok()) << sum.error();
      EXPECT_EQ(*sum, (c.a - '0') + (c.b - '0'));
    } else {
      ASSERT_FALSE(sum.ok());
      EXPECT_EQ(sum.error(), c.error);
    }
  }
  EXPECT_EQ(*assign_existing('7'), "7,7");
  EXPECT_EQ(assign_existing('-').error(), "not a digit: -");
  EXPECT_EQ(*unbox(21), 42);
  EXPECT_EQ(unbox(-1).error(), "negative");
}

TEST(ResultMacros, TryPassesTheErrorUp) {
  EXPECT_TRUE(check_digit('5').ok());
  EXPECT_EQ(check_digit('a').error(), "not a digit: a");
}

}  // namespace
}  // namespace common
