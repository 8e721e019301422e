/*
 * Turns doubles and integers into text with std::to_chars, which is locale-independent. The
 * shortest round-trip digits come from one to_chars call; doubleDescription adds the NaN and
 * infinity names and a ".0" to it, and plainDecimalText rebuilds the plain decimal form from the
 * scientific digits.
 */
#include "support/number_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace norvi {

void appendShortestNumber(std::string& out, double value) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::string shortestNumberText(double value) {
    std::string text;
    appendShortestNumber(text, value);
    return text;
}

std::string doubleDescription(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::string text = shortestNumberText(value);
    // With neither a point nor an exponent the text is a whole number: "48000" becomes "48000.0",
    // "-0" becomes "-0.0".
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string plainDecimalText(double value) {
    if (!std::isfinite(value)) {
        return doubleDescription(value);
    }
    // The scientific form carries exactly the shortest digits: "-d.ddde+XX".
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string text;
    if (scientific.front() == '-') {
        text += '-';
        scientific.remove_prefix(1);
    }
    const std::size_t exponentAt = scientific.find('e');
    std::string digits(1, scientific.front());
    // A mantissa with a fraction has its 'e' after position 2: "2.5e+00" gives digits "25", while
    // "5e+00" gives just "5".
    if (exponentAt > 2) {
        digits.append(scientific.substr(2, exponentAt - 2));
    }
    int exponent = 0;
    // The exponent digits follow the sign that to_chars always writes after 'e'.
    const std::string_view exponentText = scientific.substr(exponentAt + 2);
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
    if (scientific[exponentAt + 1] == '-') {
        exponent = -exponent;
    }
    // The number of digits before the point.
    const int whole = exponent + 1;
    // For 1e-04, whole is -3: "0." then three zeros then "1" gives "0.0001".
    if (whole <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-whole), '0');
        text += digits;
    } else if (static_cast<std::size_t>(whole) >= digits.size()) {
        text += digits;
        text.append(static_cast<std::size_t>(whole) - digits.size(), '0');
        text += ".0";
    } else {
        text.append(digits, 0, static_cast<std::size_t>(whole));
        text += '.';
        text.append(digits, static_cast<std::size_t>(whole));
    }
    return text;
}

void appendInteger(std::string& out, std::int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendUnsigned(std::string& out, std::uint64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace norvi
