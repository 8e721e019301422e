#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

// Opening the sign-in page in the user's default browser: the desktop portal's OpenURI where a
// portal answers on the session bus, else xdg-open.
namespace norvi::webauth::linux_desktop {

// The longest the bus and the portal are waited for.
constexpr int portalTimeoutMilliseconds = 5000;

enum class PortalAnswer {
    // A portal took the request.
    accepted,
    // No portal will open the URL: no session bus, no libdbus, no portal on the bus, a refusal,
    // or a bus that did not let the request through in time (the request is then never sent).
    refused,
    // The request reached the bus but no answer came in time (a portal starting slowly, or a
    // stopped one): the portal opens the URL when it accepts it; `lateRefusal` runs, on a
    // thread of the attempt's own, when it refuses it or the exchange fails instead.
    sentWithoutAnswer,
};

// Asks org.freedesktop.portal.OpenURI on the session bus to open `url`, with `parentWindow` in
// the portal's form ("x11:<hex id>", or "" for none), waiting at most
// portalTimeoutMilliseconds. The bus is DBUS_SESSION_BUS_ADDRESS, else the user bus socket in
// XDG_RUNTIME_DIR; D-Bus never starts one for us.
PortalAnswer openWithPortal(const std::string& url, const std::string& parentWindow,
                            std::function<void()> lateRefusal);

// Starts `xdg-open <url>` in a session of its own, with standard input and output on
// /dev/null and standard error shared; its pid, or nothing when it could not be started. The
// caller reaps it: xdg-open may run the browser itself and last as long as the browser.
std::optional<pid_t> startXdgOpen(const std::string& url);

}  // namespace norvi::webauth::linux_desktop
