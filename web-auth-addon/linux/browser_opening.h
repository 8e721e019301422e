#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// Opening the sign-in page in the user's default browser: the desktop portal's OpenURI where a
// portal answers on the session bus, else xdg-open.
namespace norvi::webauth::linux_desktop {

// The longest the portal's answer is waited for.
constexpr int portalTimeoutMilliseconds = 5000;

// Asks org.freedesktop.portal.OpenURI on the session bus to open `url`, with `parentWindow` in
// the portal's form ("x11:<hex id>", or "" for none). True when a portal took the request;
// false when there is no session bus, no portal on it, no libdbus, or the portal refused.
bool openWithPortal(const std::string& url, const std::string& parentWindow);

// Starts `xdg-open <url>` in a session of its own, with standard input and output on
// /dev/null and standard error shared; its pid, or nothing when it could not be started. The
// caller reaps it: xdg-open may run the browser itself and last as long as the browser.
std::optional<pid_t> startXdgOpen(const std::string& url);

}  // namespace norvi::webauth::linux_desktop
