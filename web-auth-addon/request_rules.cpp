/*
 * Checks the two inputs of a sign-in request, the sign-in URL and the custom callback scheme, and
 * reads the scheme out of a URL the browser hands back. Each check runs cheapest first: length,
 * then control bytes, then UTF-8, then parsing. Case folding touches only A to Z, so bytes of 0x80
 * and above pass through unchanged.
 */
#include "web-auth-addon/request_rules.h"

#include <algorithm>

#include "support/utf8.h"
#include "web-auth-addon/uri_components.h"

namespace norvi::webauth {
namespace {

// Both limits count bytes, not characters.
constexpr std::size_t maximumAuthUrlBytes = 8192;
constexpr std::size_t maximumCallbackSchemeBytes = 64;

bool isControlByte(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    // Bytes 0x80 and above are not control bytes here; the UTF-8 check judges them.
    return value < 0x20 || value == 0x7F;
}

bool hasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), isControlByte);
}

bool isAsciiLetter(char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}
bool isAsciiDigit(char byte) {
    return byte >= '0' && byte <= '9';
}
bool isSchemeByte(char byte) {
    return isAsciiLetter(byte) || isAsciiDigit(byte) || byte == '+' || byte == '-' || byte == '.';
}

char lowercaseByte(char byte) {
    return byte >= 'A' && byte <= 'Z' ? char(byte - 'A' + 'a') : byte;
}

bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

std::string asciiLowercase(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lowercaseByte);
    return lowered;
}

bool equalIgnoringAsciiCase(std::string_view left, std::string_view right) {
    // The sizes are compared first because std::equal with three iterators would read past the end
    // of a shorter right.
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [](char a, char b) { return lowercaseByte(a) == lowercaseByte(b); });
}

std::optional<std::string> validatedAuthUrl(std::string_view authUrl) {
    if (authUrl.empty() || authUrl.size() > maximumAuthUrlBytes)
        return std::nullopt;
    if (hasControlByte(authUrl))
        return std::nullopt;
    // The text is rejected when validUtf8 would change it in any way.
    if (validUtf8(authUrl) != authUrl)
        return std::nullopt;
    auto components = parseUriReference(authUrl);
    if (!components)
        return std::nullopt;
    const std::string scheme = asciiLowercase(components->scheme.value_or(""));
    const std::string host = asciiLowercase(components->host.value_or(""));
    const bool qualifies = scheme == "https" || (scheme == "http" && isLoopbackHost(host));
    if (!qualifies || host.empty())
        return std::nullopt;
    if (components->user || components->password || components->fragment)
        return std::nullopt;
    // The parser's text is returned, not the caller's input.
    return std::move(components->text);
}

bool ParseCallbackScheme(std::string_view callbackScheme, std::string& normalized) {
    if (callbackScheme.empty() || callbackScheme.size() > maximumCallbackSchemeBytes)
        return false;
    if (hasControlByte(callbackScheme))
        return false;
    if (!isAsciiLetter(callbackScheme.front()) ||
        !std::all_of(callbackScheme.begin(), callbackScheme.end(), isSchemeByte)) {
        return false;
    }
    std::string lowered = asciiLowercase(callbackScheme);
    // The refused schemes are compared after lowercasing, so "HTTPS" is refused as well.
    if (lowered == "file" || lowered == "http" || lowered == "https")
        return false;
    normalized = std::move(lowered);
    return true;
}

std::optional<std::string> schemeOfUrl(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAsciiLetter(url.front()))
        return std::nullopt;
    const std::string_view scheme = url.substr(0, colon);
    if (!std::all_of(scheme.begin(), scheme.end(), isSchemeByte))
        return std::nullopt;
    return std::string(scheme);
}

}  // namespace norvi::webauth
