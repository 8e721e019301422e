/*
 * Checks three number formatters against a table of doubles and a sweep of magnitudes.
 * shortestNumberText must give the expected JSON text, while doubleDescription and
 * plainDecimalText must match their expected text in every case. Each expected JSON and plain text
 * must also parse back with strtod to the very same double. The sweep adds that plain text never
 * uses an exponent and always has a point with a digit after it.
 */
#include "support/number_text.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace norvi {
namespace {

TEST(NumberText, ShortestNumbersReadBackExactly) {
    // The plain form of 5e-324 is a point, 323 zeros and then 5, which puts the 5 at the 324th
    // decimal place.
    const std::string tiniest = "0." + std::string(323, '0') + "5";
    const struct {
        double value;
        const char* json;
        const char* description;
        std::string plain;
    } cases[] = {
        {0.0, "0", "0.0", "0.0"},
        {-0.0, "-0", "-0.0", "-0.0"},
        {48000.0, "48000", "48000.0", "48000.0"},
        {1.0, "1", "1.0", "1.0"},
        {0.25, "0.25", "0.25", "0.25"},
        {1.0 / 32767.0, "3.051850947599719e-05", "3.051850947599719e-05", "0.00003051850947599719"},
        {-2.5, "-2.5", "-2.5", "-2.5"},
        {1e21, "1e+21", "1e+21", "1000000000000000000000.0"},
        // Shortest digits, not every digit of the double nearest to 10^23.
        {1e23, "1e+23", "1e+23", "100000000000000000000000.0"},
        // A start time limit, a mixing rate and a result time as a user gives or meets them.
        {0.0001, "1e-04", "1e-04", "0.0001"},
        {100000.0, "1e+05", "1e+05", "100000.0"},
        {0.0005, "5e-04", "5e-04", "0.0005"},
        {-1234.5678, "-1234.5678", "-1234.5678", "-1234.5678"},
        {123456789012345680.0, "123456789012345680", "123456789012345680.0",
         "123456789012345680.0"},
        {5e-324, "5e-324", "5e-324", tiniest},
        {std::numeric_limits<double>::infinity(), nullptr, "inf", "inf"},
        {-std::numeric_limits<double>::infinity(), nullptr, "-inf", "-inf"},
        {std::nan(""), nullptr, "nan", "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Non-finite values have no JSON form, and they skip the strtod checks because NaN never
        // compares equal to itself.
        if (c.json != nullptr) {
            EXPECT_EQ(shortestNumberText(c.value), c.json);
            EXPECT_EQ(std::strtod(c.json, nullptr), c.value);
            EXPECT_EQ(std::strtod(c.plain.c_str(), nullptr), c.value);
        }
        EXPECT_EQ(doubleDescription(c.value), c.description);
        EXPECT_EQ(plainDecimalText(c.value), c.plain);
    }
}

// Every digit count and every place of the point, against the digits that read back.
TEST(NumberText, PlainDecimalTextReadsBackAcrossMagnitudes) {
    for (int exponent = -30; exponent <= 30; ++exponent) {
        for (const double mantissa : {1.0, 1.5, 3.0517578125, 9.87654321012345, 2.0 / 3.0}) {
            // Exponents from -30 to 30 with these mantissas move the point through and beyond
            // every digit of both short and 16-digit values.
            const double value = mantissa * std::pow(10.0, exponent);
            const std::string text = plainDecimalText(value);
            SCOPED_TRACE(text);
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
            EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
            const std::size_t point = text.find('.');
            ASSERT_NE(point, std::string::npos);
            // There is at least one digit after the point, so whole numbers end in ".0" as in the
            // table above.
            EXPECT_LT(point + 1, text.size());
        }
    }
}

}  // namespace
}  // namespace norvi
