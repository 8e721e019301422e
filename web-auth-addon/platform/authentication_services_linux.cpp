// The Linux AuthenticationServices: the sign-in page opens in the user's default browser, and
// the callback URL comes back through norvi-url-handler, the command of the URL-scheme handler
// registered for the session's scheme, over the scheme's socket.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include "web-auth-addon/linux/browser_opening.h"
#include "web-auth-addon/linux/desktop_entries.h"
#include "web-auth-addon/linux/url_handoff.h"
#include "web-auth-addon/platform/linux_platform.h"
#include "web-auth-addon/request_rules.h"

namespace norvi::webauth::linux_platform {
namespace {

constexpr std::string_view xdgOpenErrorDomain = "xdg-open";
// The code a session ends with when xdg-open, needed after start returned, cannot be run: a
// shell's "command not found".
constexpr std::int64_t xdgOpenNotRun = 127;

void explain(const std::string& reason) {
    std::fprintf(stderr, "macos_web_auth_session: the sign-in could not start: %s\n",
                 reason.c_str());
}

// norvi-url-handler, looked for beside the addon (the npm package), then in the programs'
// folder of the build tree (bin beside lib) and of an installation (the addon is in
// <prefix>/lib/node_modules/<package>, the programs in <prefix>/bin).
std::optional<std::string> urlHandlerProgram() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&urlHandlerProgram), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::nullopt;
    }
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr)
        return std::nullopt;
    std::string folder(resolved);
    folder.erase(folder.rfind('/'));
    for (const char* relative : {"/", "/../bin/", "/../../../bin/"}) {
        const std::string candidate = folder + relative + "norvi-url-handler";
        if (::access(candidate.c_str(), X_OK) == 0 && ::realpath(candidate.c_str(), resolved))
            return std::string(resolved);
    }
    return std::nullopt;
}

// Why the scheme's socket could not be listened on.
std::string whyNoListener(const std::string& scheme) {
    const std::string folder = handoff::socketFolder();
    if (folder.empty())
        return "XDG_RUNTIME_DIR is unset or not an absolute path.";
    const std::string socket = handoff::socketPath(scheme);
    if (socket.empty())
        return "the socket path in " + folder + " would be too long.";
    if (::access(folder.c_str(), F_OK) == 0 && !handoff::folderIsPrivate(folder)) {
        return folder + " is not a private folder of this user (a link, another owner, or " +
               "open to others).";
    }
    return "another process already waits for " + scheme + ": URLs at " + socket +
           ", or the socket cannot be made there.";
}

// The completion handler while the session waits. The listener's thread, the xdg-open watch
// and the main thread race to end it: the first takes the handler, the others find it gone.
class Waiting {
  public:
    explicit Waiting(SessionCompletionHandler handler) : handler_(std::move(handler)) {}

    // Calls the handler unless the session has ended; says whether it did.
    bool complete(std::optional<CallbackUrl> url, std::optional<SessionError> error) {
        SessionCompletionHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = std::move(handler_);
            handler_ = nullptr;
        }
        if (!handler)
            return false;
        handler(std::move(url), std::move(error));
        return true;
    }

    // The session no longer waits: nothing that arrives later ends it.
    void abandon() {
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
    }

    bool waits() {
        std::lock_guard lock(mutex_);
        return handler_ != nullptr;
    }

  private:
    std::mutex mutex_;
    SessionCompletionHandler handler_;
};

// Reaps xdg-open; a failure it reports while the session waits ends the session with it.
void watchXdgOpen(pid_t pid, std::weak_ptr<Waiting> session) {
    std::thread([pid, session = std::move(session)] {
        int status = 0;
        pid_t reaped = 0;
        do {
            reaped = ::waitpid(pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped != pid)
            return;  // reaped by someone else: nothing is known of it
        int code = 0;
        if (WIFEXITED(status))
            code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            code = 128 + WTERMSIG(status);
        if (code == 0)
            return;
        if (auto waiting = session.lock())
            waiting->complete(std::nullopt, SessionError{std::string(xdgOpenErrorDomain), code});
    }).detach();
}

// Opens `url` with xdg-open and watches it for the session; false when it could not be run.
bool openWithXdgOpen(const std::string& url, const std::shared_ptr<Waiting>& session) {
    const std::optional<pid_t> xdgOpen = linux_desktop::startXdgOpen(url);
    if (xdgOpen)
        watchXdgOpen(*xdgOpen, session);
    return xdgOpen.has_value();
}

class LinuxSession : public WebAuthenticationSession {
  public:
    LinuxSession(std::string url, std::string scheme, SessionCompletionHandler handler)
        : url_(std::move(url)),
          scheme_(std::move(scheme)),
          waiting_(std::make_shared<Waiting>(std::move(handler))) {}

    ~LinuxSession() override { waiting_->abandon(); }

    void setPresentationContextProvider(
        std::weak_ptr<PresentationContextProviding> provider) override {
        provider_ = std::move(provider);
    }

    // The user's own browser always signs in with the user's cookies.
    void setPrefersEphemeralWebBrowserSession(bool) override {}

    bool start() override {
        const std::optional<std::string> program = urlHandlerProgram();
        if (!program) {
            explain("norvi-url-handler is not installed beside the addon or the programs.");
            return false;
        }
        listener_ = handoff::Listener::open(
            scheme_, [waiting = waiting_](std::string url) {
                std::optional<std::string> scheme = schemeOfUrl(url);
                return waiting->complete(CallbackUrl{std::move(url), std::move(scheme)},
                                         std::nullopt);
            });
        if (!listener_) {
            explain(whyNoListener(scheme_));
            return false;
        }
        if (!linux_desktop::registerHandler(scheme_, *program)) {
            listener_.reset();
            explain("the URL-scheme handler for " + scheme_ +
                    ": could not be registered in the user's desktop settings.");
            return false;
        }
        std::string parent;
        if (auto provider = provider_.lock()) {
            if (auto anchor = provider->presentationAnchorForWebAuthenticationSession(*this))
                parent = static_cast<const HostWindow&>(*anchor).portalParent();
        }
        // A request the portal has but has not answered is left to it: opening the page with
        // xdg-open as well would show it twice once the portal answers. Should it refuse it
        // after all, xdg-open opens the page then.
        const auto lateRefusal = [url = url_, session = std::weak_ptr<Waiting>(waiting_)] {
            const std::shared_ptr<Waiting> waiting = session.lock();
            if (!waiting || !waiting->waits())
                return;
            if (!openWithXdgOpen(url, waiting)) {
                waiting->complete(std::nullopt,
                                  SessionError{std::string(xdgOpenErrorDomain), xdgOpenNotRun});
            }
        };
        if (linux_desktop::openWithPortal(url_, parent, lateRefusal) !=
            linux_desktop::PortalAnswer::refused) {
            return true;
        }
        if (openWithXdgOpen(url_, waiting_))
            return true;
        listener_.reset();
        explain("no desktop portal answered and xdg-open could not be run.");
        return false;
    }

    // Stops waiting. The browser is the user's: its tab stays open, and a callback it hands
    // over later goes to the scheme's previous handler.
    void cancel() override {
        waiting_->abandon();
        listener_.reset();
    }

  private:
    const std::string url_;
    const std::string scheme_;
    const std::shared_ptr<Waiting> waiting_;
    std::weak_ptr<PresentationContextProviding> provider_;
    std::unique_ptr<handoff::Listener> listener_;
};

class LinuxAuthenticationServices : public AuthenticationServices {
  public:
    std::shared_ptr<WebAuthenticationSession> makeWebAuthenticationSession(
        const std::string& url, const std::string& callbackUrlScheme,
        SessionCompletionHandler completionHandler) override {
        return std::make_shared<LinuxSession>(url, callbackUrlScheme,
                                              std::move(completionHandler));
    }
};

}  // namespace

AuthenticationServices& authenticationServices() {
    static auto* const shared = new LinuxAuthenticationServices;
    return *shared;
}

}  // namespace norvi::webauth::linux_platform
