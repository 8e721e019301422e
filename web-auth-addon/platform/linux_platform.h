#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web-auth-addon/platform/app_kit.h"
#include "web-auth-addon/platform/authentication_services.h"

// The platform of the addon on Linux without NORVI_SIMULATION: the host's window is an X11
// window id, and the sign-in runs in the user's default browser, whose callback comes back
// through norvi-url-handler.
namespace norvi::webauth::linux_platform {

// A window of the host as its handle named it.
class HostWindow : public Window {
  public:
    HostWindow(std::uint64_t id, bool onXDisplay) : id(id), onXDisplay(onXDisplay) {}
    const std::uint64_t id;
    // True when the window was found on the X display; false when the handle was taken on
    // trust (no X display to ask, or a Wayland session).
    const bool onXDisplay;

    // The window as the desktop portal names a parent: "x11:<hex id>", or "" when unknown.
    std::string portalParent() const;
};

AppKit& appKit();
AuthenticationServices& authenticationServices();

}  // namespace norvi::webauth::linux_platform
