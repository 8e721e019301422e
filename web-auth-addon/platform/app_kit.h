#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace norvi::webauth {

// An application window (NSWindow).
class Window {
  public:
    virtual ~Window() = default;
};

// A view inside a window (NSView).
class View {
  public:
    virtual ~View() = default;
    // The window that shows the view, or null once it has been taken out of every window.
    virtual std::shared_ptr<Window> window() const = 0;
};

// The parts of AppKit and NSThread that opening the sign-in sheet needs.
class AppKit {
  public:
    virtual ~AppKit() = default;

    // True only on the application's main thread (NSThread isMainThread).
    virtual bool isMainThread() const = 0;
    // Whether a native window handle of `size` bytes holds one handle of this system (on macOS
    // one NSView pointer), and whether a value read from it can name a view at all.
    virtual bool holdsOneHandle(std::size_t size) const = 0;
    virtual bool isHandleValue(std::uint64_t value) const = 0;
    // The view whose address the host read from its window's native handle. The address is
    // trusted as the host gave it; the simulation answers null for one it never handed out.
    virtual std::shared_ptr<View> viewAtAddress(std::uint64_t address) = 0;
    // Brings the application to the front (NSApplication activate).
    virtual void activateApplication() = 0;
    // makeKeyAndOrderFront: with a nil sender.
    virtual void makeKeyAndOrderFront(Window& window) = 0;
};

// The AppKit of the platform selectPlatform() chose.
AppKit& appKit();

}  // namespace norvi::webauth
