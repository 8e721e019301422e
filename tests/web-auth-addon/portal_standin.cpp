// norvi-test-portal <record-file>: a stand-in for the desktop portal's OpenURI, for the addon's
// tests on a private session bus. Owns org.freedesktop.portal.Desktop on the bus at
// DBUS_SESSION_BUS_ADDRESS and prints "ready" once it does. Each OpenURI call is appended to the
// record file as a JSON line {"parent":…,"uri":…}; the URI is then opened with the program named
// by BROWSER, or, while NORVI_TEST_PORTAL_REFUSE is set, the call is refused with AccessDenied.
// Ends with status 0 on SIGTERM or SIGINT, or when the bus goes away.
#include <dbus/dbus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* busName = "org.freedesktop.portal.Desktop";
constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
constexpr const char* openUriInterface = "org.freedesktop.portal.OpenURI";

struct Portal {
    int recordFd = -1;
    unsigned long requests = 0;
    // The signal mask from before main blocked the signals it reads from its signalfd; the
    // browser gets it back.
    sigset_t childMask{};
};

int fail(const std::string& message) {
    std::fprintf(stderr, "norvi-test-portal: %s\n", message.c_str());
    return 1;
}

std::string jsonString(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// One write per line, on a descriptor opened with O_APPEND, so a reader never sees half a line.
bool record(const Portal& portal, const char* parent, const char* uri) {
    const std::string line =
        "{\"parent\":" + jsonString(parent) + ",\"uri\":" + jsonString(uri) + "}\n";
    const ssize_t written = ::write(portal.recordFd, line.data(), line.size());
    return written == static_cast<ssize_t>(line.size());
}

// The request's object path the way the portal names it: the caller's unique name without the
// colon and with its dots as underscores, then a token.
std::string requestPath(DBusMessage* call, unsigned long number) {
    std::string sender;
    const char* unique = dbus_message_get_sender(call);
    for (const char* p = unique != nullptr ? unique : "unknown"; *p != '\0'; ++p) {
        const char c = *p;
        if (c == ':')
            continue;
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        sender += plain ? c : '_';
    }
    return std::string(objectPath) + "/request/" + sender + "/norvi" + std::to_string(number);
}

// Starts BROWSER with the URI in a session of its own, its input and output on /dev/null. The
// child is reaped on SIGCHLD in the main loop.
bool openInBrowser(const Portal& portal, const char* uri) {
    const char* browser = std::getenv("BROWSER");
    if (browser == nullptr || *browser == '\0') {
        fail("BROWSER is not set; nothing opens the URI.");
        return true;
    }
    char* const argv[] = {const_cast<char*>(browser), const_cast<char*>(uri), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail(std::string("fork failed: ") + std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // libdbus can leave SIGPIPE ignored, and an ignored signal stays ignored across exec.
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &defaultAction, nullptr);
        ::sigprocmask(SIG_SETMASK, &portal.childMask, nullptr);
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            if (null > STDERR_FILENO)
                ::close(null);
        }
        ::execvp(browser, argv);
        const char message[] = "norvi-test-portal: could not run BROWSER\n";
        [[maybe_unused]] const ssize_t ignored =
            ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    return true;
}

DBusHandlerResult reply(DBusConnection* connection, DBusMessage* message) {
    if (message == nullptr)
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    const bool sent = dbus_connection_send(connection, message, nullptr);
    dbus_message_unref(message);
    return sent ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NEED_MEMORY;
}

DBusHandlerResult handleOpenUri(DBusConnection* connection, DBusMessage* call, Portal& portal) {
    if (!dbus_message_has_signature(call, "ssa{sv}")) {
        return reply(connection, dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS,
                                                        "OpenURI takes (s, s, a{sv})"));
    }
    DBusMessageIter arguments;
    dbus_message_iter_init(call, &arguments);
    const char* parent = nullptr;
    const char* uri = nullptr;
    dbus_message_iter_get_basic(&arguments, &parent);
    dbus_message_iter_next(&arguments);
    dbus_message_iter_get_basic(&arguments, &uri);

    if (!record(portal, parent, uri)) {
        fail(std::string("could not write the record file: ") + std::strerror(errno));
        return reply(connection, dbus_message_new_error(call, DBUS_ERROR_FAILED,
                                                        "the call could not be recorded"));
    }
    if (std::getenv("NORVI_TEST_PORTAL_REFUSE") != nullptr) {
        return reply(connection, dbus_message_new_error(call, DBUS_ERROR_ACCESS_DENIED,
                                                        "opening URIs is refused"));
    }
    if (!openInBrowser(portal, uri)) {
        return reply(connection,
                     dbus_message_new_error(call, DBUS_ERROR_FAILED, "the browser did not start"));
    }

    const std::string path = requestPath(call, ++portal.requests);
    DBusMessage* answer = dbus_message_new_method_return(call);
    if (answer == nullptr)
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    const char* handle = path.c_str();
    if (!dbus_message_append_args(answer, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID)) {
        dbus_message_unref(answer);
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    }
    return reply(connection, answer);
}

// Anything left unhandled here gets libdbus's UnknownMethod reply.
DBusHandlerResult handleMessage(DBusConnection* connection, DBusMessage* message, void* data) {
    if (dbus_message_is_method_call(message, openUriInterface, "OpenURI"))
        return handleOpenUri(connection, message, *static_cast<Portal*>(data));
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The connection's file descriptors, polled by the main loop beside the signalfd.
std::vector<DBusWatch*> watches;

dbus_bool_t addWatch(DBusWatch* watch, void*) {
    watches.push_back(watch);
    return TRUE;
}

void removeWatch(DBusWatch* watch, void*) {
    std::erase(watches, watch);
}

void reapChildren() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Returns when SIGTERM or SIGINT arrives or the connection is lost.
void serve(DBusConnection* connection, int signals) {
    for (;;) {
        while (dbus_connection_dispatch(connection) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        if (!dbus_connection_get_is_connected(connection))
            return;

        // Handling one watch may add or remove others, so the loop works on a copy.
        const std::vector<DBusWatch*> polled = watches;
        std::vector<pollfd> fds;
        fds.push_back({signals, POLLIN, 0});
        for (DBusWatch* watch : polled) {
            short events = 0;
            if (dbus_watch_get_enabled(watch)) {
                const unsigned flags = dbus_watch_get_flags(watch);
                if ((flags & DBUS_WATCH_READABLE) != 0)
                    events |= POLLIN;
                if ((flags & DBUS_WATCH_WRITABLE) != 0)
                    events |= POLLOUT;
            }
            // A disabled watch still takes a slot, with fd -1, so the indexes line up.
            fds.push_back({events != 0 ? dbus_watch_get_unix_fd(watch) : -1, events, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            fail(std::string("poll failed: ") + std::strerror(errno));
            return;
        }

        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGCHLD)
                    reapChildren();
                else
                    return;
            }
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            const short revents = fds[i + 1].revents;
            if (revents == 0)
                continue;
            unsigned flags = 0;
            if ((revents & POLLIN) != 0)
                flags |= DBUS_WATCH_READABLE;
            if ((revents & POLLOUT) != 0)
                flags |= DBUS_WATCH_WRITABLE;
            if ((revents & POLLERR) != 0)
                flags |= DBUS_WATCH_ERROR;
            if ((revents & POLLHUP) != 0)
                flags |= DBUS_WATCH_HANGUP;
            dbus_watch_handle(polled[i], flags);
        }
    }
}

// Registers on the bus, takes the portal's name and serves it; the exit status.
int run(DBusConnection* connection, Portal& portal, int signals) {
    DBusError error;
    dbus_error_init(&error);
    const auto failWith = [&error](const std::string& what) {
        const int status = fail(what + ": " + error.message);
        dbus_error_free(&error);
        return status;
    };
    if (!dbus_bus_register(connection, &error))
        return failWith("cannot register on the bus");
    dbus_connection_set_exit_on_disconnect(connection, FALSE);

    const DBusObjectPathVTable vtable = {nullptr, handleMessage, nullptr,
                                         nullptr, nullptr,       nullptr};
    if (!dbus_connection_register_object_path(connection, objectPath, &vtable, &portal))
        return fail("cannot register the portal's object.");
    if (!dbus_connection_set_watch_functions(connection, addWatch, removeWatch, nullptr, nullptr,
                                             nullptr)) {
        return fail("cannot watch the bus connection.");
    }

    const int owned =
        dbus_bus_request_name(connection, busName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (owned < 0)
        return failWith(std::string("cannot request ") + busName);
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        return fail(std::string(busName) + " is owned by another connection.");

    if (std::fputs("ready\n", stdout) == EOF || std::fflush(stdout) != 0)
        return fail("cannot write to standard output.");

    serve(connection, signals);
    // A reply still queued when a signal ends the loop is sent before the connection closes.
    if (dbus_connection_get_is_connected(connection))
        dbus_connection_flush(connection);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return fail("usage: norvi-test-portal <record-file>");

    Portal portal;
    // SIGTERM and SIGINT end the loop and SIGCHLD reaps the browsers; all three are read from a
    // signalfd, so they are blocked before anything can start a child.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &handled, &portal.childMask) != 0)
        return fail(std::string("sigprocmask failed: ") + std::strerror(errno));
    // A shell starts a background job with SIGINT ignored, and an ignored signal never reaches
    // the signalfd.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (const int number : {SIGTERM, SIGINT, SIGCHLD})
        ::sigaction(number, &defaultAction, nullptr);
    const int signals = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0)
        return fail(std::string("signalfd failed: ") + std::strerror(errno));

    portal.recordFd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (portal.recordFd < 0)
        return fail(std::string("cannot open ") + argv[1] + ": " + std::strerror(errno));

    // The address is read here rather than by dbus_bus_get, which would start a bus of its own
    // when none is set.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0')
        return fail("DBUS_SESSION_BUS_ADDRESS is not set.");

    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address, &error);
    if (connection == nullptr) {
        const int status = fail(std::string("cannot connect to the bus: ") + error.message);
        dbus_error_free(&error);
        return status;
    }
    const int status = run(connection, portal, signals);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    ::close(portal.recordFd);
    ::close(signals);
    return status;
}
