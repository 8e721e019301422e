#include "web-auth-addon/linux/browser_opening.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "web-auth-addon/linux/bounded_wait.h"
#include "web-auth-addon/linux/runtime_library.h"

extern char** environ;

namespace norvi::webauth::linux_desktop {
namespace {

// The libdbus functions the portal call needs, found at run time so that the addon loads where
// libdbus is not installed (it then goes straight to xdg-open).
struct Dbus {
    decltype(&dbus_error_init) errorInit = nullptr;
    decltype(&dbus_error_free) errorFree = nullptr;
    decltype(&dbus_connection_open_private) openPrivate = nullptr;
    decltype(&dbus_bus_register) busRegister = nullptr;
    decltype(&dbus_connection_close) close = nullptr;
    decltype(&dbus_connection_unref) connectionUnref = nullptr;
    decltype(&dbus_message_new_method_call) newMethodCall = nullptr;
    decltype(&dbus_message_iter_init_append) iterInitAppend = nullptr;
    decltype(&dbus_message_iter_append_basic) iterAppendBasic = nullptr;
    decltype(&dbus_message_iter_open_container) iterOpenContainer = nullptr;
    decltype(&dbus_message_iter_close_container) iterCloseContainer = nullptr;
    decltype(&dbus_connection_send_with_reply_and_block) sendWithReplyAndBlock = nullptr;
    decltype(&dbus_message_unref) messageUnref = nullptr;

    static const Dbus* load() {
        static const Dbus* const loaded = []() -> const Dbus* {
            RuntimeLibrary library("libdbus-1.so.3");
            auto dbus = std::make_unique<Dbus>();
            library.find(dbus->errorInit, "dbus_error_init");
            library.find(dbus->errorFree, "dbus_error_free");
            library.find(dbus->openPrivate, "dbus_connection_open_private");
            library.find(dbus->busRegister, "dbus_bus_register");
            library.find(dbus->close, "dbus_connection_close");
            library.find(dbus->connectionUnref, "dbus_connection_unref");
            library.find(dbus->newMethodCall, "dbus_message_new_method_call");
            library.find(dbus->iterInitAppend, "dbus_message_iter_init_append");
            library.find(dbus->iterAppendBasic, "dbus_message_iter_append_basic");
            library.find(dbus->iterOpenContainer, "dbus_message_iter_open_container");
            library.find(dbus->iterCloseContainer, "dbus_message_iter_close_container");
            library.find(dbus->sendWithReplyAndBlock, "dbus_connection_send_with_reply_and_block");
            library.find(dbus->messageUnref, "dbus_message_unref");
            return library.complete() ? dbus.release() : nullptr;
        }();
        return loaded;
    }
};

// DBUS_SESSION_BUS_ADDRESS, else the user bus socket in XDG_RUNTIME_DIR. Never D-Bus's own
// fallback, which would start a bus of its own for the host.
std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return address;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/')
        return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat status {};
    if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode))
        return {};
    return "unix:path=" + socket;
}

// Whether the OpenURI request may still be sent, decided once: the waiting side gives the
// attempt up before it is sent, or the attempt sends it before it is given up.
class RequestGate {
  public:
    // True when the request may go; false once the attempt has been given up.
    bool send() {
        std::lock_guard lock(mutex_);
        sent_ = !givenUp_;
        return sent_;
    }
    // True when the request had already gone (its answer then comes late); otherwise it never
    // will.
    bool giveUp() {
        std::lock_guard lock(mutex_);
        givenUp_ = !sent_;
        late_ = sent_;
        return sent_;
    }
    bool late() {
        std::lock_guard lock(mutex_);
        return late_;
    }

  private:
    std::mutex mutex_;
    bool sent_ = false;
    bool givenUp_ = false;
    bool late_ = false;
};

// Sends OpenURI(parent, url, {}) on `connection` unless the gate says no; true when the portal
// answered with a request.
bool callOpenUri(const Dbus& dbus, DBusConnection* connection, const std::string& url,
                 const std::string& parentWindow, RequestGate& gate) {
    DBusMessage* call = dbus.newMethodCall("org.freedesktop.portal.Desktop",
                                           "/org/freedesktop/portal/desktop",
                                           "org.freedesktop.portal.OpenURI", "OpenURI");
    if (call == nullptr)
        return false;
    const char* parent = parentWindow.c_str();
    const char* uri = url.c_str();
    DBusMessageIter arguments;
    DBusMessageIter options;
    dbus.iterInitAppend(call, &arguments);
    const bool built = dbus.iterAppendBasic(&arguments, DBUS_TYPE_STRING, &parent) &&
                       dbus.iterAppendBasic(&arguments, DBUS_TYPE_STRING, &uri) &&
                       dbus.iterOpenContainer(&arguments, DBUS_TYPE_ARRAY, "{sv}", &options) &&
                       dbus.iterCloseContainer(&arguments, &options);
    bool accepted = false;
    if (built && gate.send()) {
        DBusError error;
        dbus.errorInit(&error);
        DBusMessage* reply = dbus.sendWithReplyAndBlock(connection, call,
                                                        DBUS_TIMEOUT_USE_DEFAULT, &error);
        accepted = reply != nullptr;
        if (reply != nullptr)
            dbus.messageUnref(reply);
        dbus.errorFree(&error);
    }
    dbus.messageUnref(call);
    return accepted;
}

// The whole exchange with the bus, on the attempt's own thread.
bool askPortal(const std::string& address, const std::string& url,
               const std::string& parentWindow, RequestGate& gate) {
    const Dbus* dbus = Dbus::load();
    if (dbus == nullptr)
        return false;
    DBusError error;
    dbus->errorInit(&error);
    // A private connection: the host's own use of the bus is left alone, and a bus that goes
    // away does not end the process (as the shared connection would).
    DBusConnection* connection = dbus->openPrivate(address.c_str(), &error);
    bool accepted = false;
    if (connection != nullptr) {
        if (dbus->busRegister(connection, &error))
            accepted = callOpenUri(*dbus, connection, url, parentWindow, gate);
        dbus->close(connection);
        dbus->connectionUnref(connection);
    }
    dbus->errorFree(&error);
    return accepted;
}

}  // namespace

PortalAnswer openWithPortal(const std::string& url, const std::string& parentWindow,
                           std::function<void()> lateRefusal) {
    const std::string address = sessionBusAddress();
    if (address.empty())
        return PortalAnswer::refused;
    auto gate = std::make_shared<RequestGate>();
    const std::optional<bool> accepted = finishedWithin<bool>(
        std::chrono::milliseconds(portalTimeoutMilliseconds),
        [address, url, parentWindow, gate, lateRefusal = std::move(lateRefusal)] {
            const bool accepted = askPortal(address, url, parentWindow, *gate);
            if (!accepted && gate->late())
                lateRefusal();
            return accepted;
        });
    if (accepted)
        return *accepted ? PortalAnswer::accepted : PortalAnswer::refused;
    return gate->giveUp() ? PortalAnswer::sentWithoutAnswer : PortalAnswer::refused;
}

std::optional<pid_t> startXdgOpen(const std::string& url) {
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&files) != 0)
        return std::nullopt;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&files);
        return std::nullopt;
    }
    // The host's standard output may carry its own protocol: nothing of the browser's goes
    // there. The browser is the user's, so it gets a session of its own (the host's terminal
    // signals do not reach it), no blocked signals and default actions (Node ignores SIGPIPE).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    pid_t pid = 0;
    const bool prepared =
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETSID) == 0;
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(url.c_str()), nullptr};
    const bool started =
        prepared && posix_spawnp(&pid, program, &files, &attributes, argv, environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (!started)
        return std::nullopt;
    return pid;
}

}  // namespace norvi::webauth::linux_desktop
