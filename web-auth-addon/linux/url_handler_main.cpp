// norvi-url-handler <scheme> <url>: the command of our desktop entry for x-scheme-handler/<scheme>.
// Hands the URL to the addon session waiting for the scheme; when none takes it, runs the
// handler that was default for the scheme before ours with the URL instead.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "web-auth-addon/linux/desktop_entries.h"
#include "web-auth-addon/linux/url_handoff.h"
#include "web-auth-addon/request_rules.h"

namespace {

using namespace norvi::webauth;

int fail(const std::string& message) {
    std::fprintf(stderr, "norvi-url-handler: %s\n", message.c_str());
    return 1;
}

int passOn(const std::string& scheme, const std::string& url) {
    const std::optional<std::string> id = linux_desktop::rememberedPreviousHandler(scheme);
    if (!id) {
        return fail("no sign-in waits for this URL and no other handler was registered for " +
                    scheme + ": URLs; the URL is dropped.");
    }
    const std::optional<std::string> file = linux_desktop::findDesktopFile(*id);
    if (!file)
        return fail("the previous handler for " + scheme + ": URLs, " + *id + ", is not installed.");
    std::ifstream stream(*file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    const std::optional<std::string> exec = linux_desktop::desktopEntryValue(text.str(), "Exec");
    const std::optional<std::vector<std::string>> command =
        exec ? linux_desktop::execCommand(*exec, url) : std::nullopt;
    if (!command)
        return fail("the previous handler for " + scheme + ": URLs, " + *id + ", has no usable command.");
    std::vector<char*> argv;
    for (const std::string& argument : *command)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    return fail("could not run " + *id + " (" + (*command)[0] + "): " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return fail("usage: norvi-url-handler <scheme> <url>");
    std::string scheme;
    if (!ParseCallbackScheme(argv[1], scheme))
        return fail(std::string("not a URL scheme: ") + argv[1]);
    const std::string url = argv[2];
    // Only a URL is handed on: never an option for the previous handler's command, never a line
    // break or other control byte.
    const bool controlByte = std::any_of(url.begin(), url.end(), [](char byte) {
        return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F;
    });
    if (!schemeOfUrl(url) || controlByte)
        return fail("not a URL: " + std::string(controlByte ? "(it holds a control byte)" : url));
    // Only URLs of the scheme the entry was registered for go to the waiting session.
    const bool ofScheme = url.size() > scheme.size() && url[scheme.size()] == ':' &&
                          equalIgnoringAsciiCase(std::string_view(url).substr(0, scheme.size()), scheme);
    if (ofScheme && handoff::handOff(scheme, url) == handoff::Outcome::taken)
        return 0;
    return passOn(scheme, url);
}
