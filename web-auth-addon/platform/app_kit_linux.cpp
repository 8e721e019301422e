// The Linux AppKit: the host's native window handle holds its X11 window id, which is looked up
// on the X display named by DISPLAY. libxcb is loaded only when there is a display to ask, so
// the addon loads where it is not installed (a headless machine) and takes the handle on trust.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>

#include "web-auth-addon/linux/bounded_wait.h"
#include "web-auth-addon/linux/runtime_library.h"
#include "web-auth-addon/platform/linux_platform.h"

namespace norvi::webauth::linux_platform {
namespace {

// The few libxcb functions the lookup needs, found at run time.
struct Xcb {
    decltype(&xcb_connect) connect = nullptr;
    decltype(&xcb_connection_has_error) connectionHasError = nullptr;
    decltype(&xcb_get_window_attributes) getWindowAttributes = nullptr;
    decltype(&xcb_get_window_attributes_reply) getWindowAttributesReply = nullptr;
    decltype(&xcb_disconnect) disconnect = nullptr;

    // Null when libxcb cannot be loaded.
    static const Xcb* load() {
        static const Xcb* const loaded = []() -> const Xcb* {
            linux_desktop::RuntimeLibrary library("libxcb.so.1");
            auto xcb = std::make_unique<Xcb>();
            library.find(xcb->connect, "xcb_connect");
            library.find(xcb->connectionHasError, "xcb_connection_has_error");
            library.find(xcb->getWindowAttributes, "xcb_get_window_attributes");
            library.find(xcb->getWindowAttributesReply, "xcb_get_window_attributes_reply");
            library.find(xcb->disconnect, "xcb_disconnect");
            return library.complete() ? xcb.release() : nullptr;
        }();
        return loaded;
    }
};

enum class XLookup { exists, missing, noDisplay };

// The longest the X server's answer is waited for.
constexpr std::chrono::milliseconds xAnswerLimit{5000};

// Whether window `id` exists on X display `display`.
XLookup askXServer(const std::string& display, std::uint64_t id) {
    const Xcb* xcb = Xcb::load();
    if (xcb == nullptr)
        return XLookup::noDisplay;
    xcb_connection_t* connection = xcb->connect(display.c_str(), nullptr);
    if (xcb->connectionHasError(connection) != 0) {
        xcb->disconnect(connection);
        return XLookup::noDisplay;
    }
    if (id > UINT32_MAX) {  // X window ids have 32 bits
        xcb->disconnect(connection);
        return XLookup::missing;
    }
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* reply = xcb->getWindowAttributesReply(
        connection, xcb->getWindowAttributes(connection, static_cast<xcb_window_t>(id)), &error);
    const bool exists = reply != nullptr;
    std::free(reply);
    std::free(error);
    const bool lost = xcb->connectionHasError(connection) != 0;
    xcb->disconnect(connection);
    if (lost)
        return XLookup::noDisplay;
    return exists ? XLookup::exists : XLookup::missing;
}

// Whether window `id` exists on the X display named by DISPLAY. A server that takes the
// connection but does not answer (stopped, or behind a dead tunnel) counts as no display.
XLookup lookUpXWindow(std::uint64_t id) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return XLookup::noDisplay;
    return linux_desktop::finishedWithin<XLookup>(
               xAnswerLimit, [display = std::string(display), id] { return askXServer(display, id); })
        .value_or(XLookup::noDisplay);
}

class HostView : public View {
  public:
    explicit HostView(std::shared_ptr<Window> window) : window_(std::move(window)) {}
    std::shared_ptr<Window> window() const override { return window_; }

  private:
    std::shared_ptr<Window> window_;
};

class LinuxAppKit : public AppKit {
  public:
    bool isMainThread() const override { return ::gettid() == ::getpid(); }
    // Electron hands over an X11 window id in 4 bytes (its widget type is 32 bits); the X
    // libraries' own Window type is an unsigned long of 8.
    bool holdsOneHandle(std::size_t size) const override { return size == 4 || size == 8; }
    // X assigns ids with no alignment; 0 is None.
    bool isHandleValue(std::uint64_t value) const override { return value != 0; }

    std::shared_ptr<View> viewAtAddress(std::uint64_t id) override {
        switch (lookUpXWindow(id)) {
            case XLookup::exists:
                return std::make_shared<HostView>(std::make_shared<HostWindow>(id, true));
            case XLookup::missing:
                // In a Wayland session the host may draw with Wayland while an X server runs
                // beside it for older programs: its handle then names no X window.
                if (const char* wayland = std::getenv("WAYLAND_DISPLAY");
                    wayland != nullptr && *wayland != '\0') {
                    break;
                }
                return std::make_shared<HostView>(nullptr);
            case XLookup::noDisplay:
                break;
        }
        return std::make_shared<HostView>(std::make_shared<HostWindow>(id, false));
    }

    // The browser comes to the front itself; nothing of ours is shown.
    void activateApplication() override {}
    void makeKeyAndOrderFront(Window&) override {}
};

}  // namespace

std::string HostWindow::portalParent() const {
    if (!onXDisplay)
        return {};
    char text[32];
    std::snprintf(text, sizeof text, "x11:%llx", static_cast<unsigned long long>(id));
    return text;
}

AppKit& appKit() {
    static auto* const shared = new LinuxAppKit;
    return *shared;
}

}  // namespace norvi::webauth::linux_platform
