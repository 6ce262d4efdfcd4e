/*
 * Pins the exact text that the number formatters give and the values that the parsers accept, down
 * to the sign of a NaN and the process locale. The last test also sends a number through a config
 * override and the TOML dump, and it changes process-wide state that it has to put back.
 */
#include "common/numbers.hpp"

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace {

using namespace tavrel;

TEST(Numbers, ShortestText) {
  struct Case {
    double value;
    bool as_float;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.1, true, "0.1"},          {1e-5, true, "1e-05"},      {1e5, true, "1e+05"},
      {123.0, true, "123"},        {0.05, false, "0.05"},      {-2.5, false, "-2.5"},
      {std::numeric_limits<double>::infinity(), true, "inf"},  {-std::numeric_limits<double>::infinity(), false, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), true, "nan"},
  };
  for (const auto& c : cases) {
    // The cast selects the float overload, and the shortest text depends on the type: 0.1f prints
    // as 0.1, while the same value widened to double needs 0.10000000149011612.
    const std::string got = c.as_float ? format_shortest(static_cast<float>(c.value)) : format_shortest(c.value);
    EXPECT_EQ(got, c.text);
  }
  EXPECT_EQ(format_fixed(0.4149, 2), "0.41");
  EXPECT_EQ(format_fixed(1.499999, 0), "1");
  EXPECT_EQ(format_general17(static_cast<double>(0.05f)), "0.05000000074505806");
}

// A NaN prints without a sign whatever its sign bit, as float and double and
// in every format ("-nan" was printed for 0/0 on x86).
TEST(Numbers, NaNHasNoSign) {
  const double negative = -std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(std::signbit(negative));
  const float zero = 0.0f;
  // volatile keeps the compiler from folding 0/0, so the division really runs.
  volatile float divisor = zero;
  const float quotient = zero / divisor;  // the sign bit set by the hardware
  for (const double nan : {negative, static_cast<double>(quotient)}) {
    EXPECT_EQ(format_shortest(nan), "nan");
    EXPECT_EQ(format_shortest(static_cast<float>(nan)), "nan");
    EXPECT_EQ(format_fixed(nan, 2), "nan");
    EXPECT_EQ(format_general17(nan), "nan");
  }
}

TEST(Numbers, ParseExact) {
  EXPECT_EQ(parse_float_exact("0.1"), 0.1f);
  EXPECT_EQ(parse_float_exact(" 0.1"), 0.1f);
  EXPECT_FALSE(parse_float_exact("0.1 ").has_value());
  EXPECT_FALSE(parse_float_exact("").has_value());
  EXPECT_FALSE(parse_float_exact("abc").has_value());
  // Overflow still yields a value, infinity; the empty result is for text that does not parse as a
  // whole.
  EXPECT_TRUE(std::isinf(*parse_float_exact("1e50")));
  EXPECT_EQ(parse_double_exact("-1.5e3"), -1500.0);
}

// Text under a locale whose decimal mark is a comma must not change.
TEST(Numbers, IndependentOfProcessLocale) {
  // Copied into a string because a later setlocale call may overwrite the buffer returned here.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
  const auto f = parse_float_exact("0.25");
  const std::string text = format_shortest(0.25f);
  Config c;
  config::apply_overrides(c, {{"booster.learning_rate", "0.1"}});
  const std::string dumped = config::dump_toml(c);
  // Restored before the checks, so the results above are taken under the comma locale and reported
  // under the old one.
  std::setlocale(LC_ALL, saved.c_str());

  EXPECT_EQ(f, 0.25f);
  EXPECT_EQ(text, "0.25");
  EXPECT_EQ(c.booster.learning_rate, 0.1f);
  EXPECT_NE(dumped.find("learning_rate = 0.10000000149011612"), std::string::npos);
}

}  // namespace
