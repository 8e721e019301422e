// The simulated AuthenticationServices: sessions start unless told to refuse and complete only
// when a test says so, from a thread of their own.
#include <stdexcept>
#include <string_view>
#include <thread>

#include "web-auth-addon/platform/authentication_services.h"
#include "web-auth-addon/platform/simulated_state.h"
#include "web-auth-addon/request_rules.h"

namespace norvi::webauth {

// The error domain of web authentication sessions, defined here by the simulated platform.
const std::string_view webAuthenticationSessionErrorDomain =
    "com.apple.AuthenticationServices.WebAuthenticationSession";

namespace simulated {

// Each setter records its call in the shared state under its mutex. The session's record is found
// by number. Only completeFromAnotherThread ends a session, by taking the handler once.
class SimulatedSession : public WebAuthenticationSession {
  public:
    SimulatedSession(int number, SessionCompletionHandler handler)
        : number_(number), handler_(std::move(handler)) {}

    void setPresentationContextProvider(
        std::weak_ptr<PresentationContextProviding> provider) override {
        // The record and the call list change together under the lock, in step with calls from
        // other threads.
        std::lock_guard lock(state().mutex);
        provider_ = std::move(provider);
        record().presentationContextProviderSet = true;
        recordCall(state(), "ASWebAuthenticationSession.setPresentationContextProvider",
                   {{"session", number_}});
    }

    void setPrefersEphemeralWebBrowserSession(bool prefersEphemeral) override {
        std::lock_guard lock(state().mutex);
        record().prefersEphemeralWebBrowserSession = prefersEphemeral;
        recordCall(state(), "ASWebAuthenticationSession.setPrefersEphemeralWebBrowserSession",
                   {{"session", number_}, {"value", prefersEphemeral}});
    }

    // The refusal flag is read and cleared in one locked step, so exactly one start is refused.
    // The provider is asked with no lock held, and the result is recorded under a new lock.
    bool start() override {
        // The sheet asks its provider for the anchor when it is shown; the provider is not
        // asked while the state is locked, as it is the caller's code.
        std::shared_ptr<Window> anchor;
        bool refused = false;
        {
            std::lock_guard lock(state().mutex);
            refused = state().refuseNextStart;
            state().refuseNextStart = false;
        }
        // A provider that has gone, or a refused start, leaves the anchor empty; a start that is
        // not refused still succeeds without one.
        auto provider = provider_.lock();
        if (!refused && provider) {
            anchor = provider->presentationAnchorForWebAuthenticationSession(*this);
        }
        std::lock_guard lock(state().mutex);
        record().started = !refused;
        // Example: {"session": 2, "result": true}, with "anchorWindow" added only when an anchor
        // came back.
        nlohmann::json details = {{"session", number_}, {"result", !refused}};
        if (anchor) {
            record().anchorWindow = windowNumber(*anchor);
            details["anchorWindow"] = windowNumber(*anchor);
        }
        recordCall(state(), "ASWebAuthenticationSession.start", std::move(details));
        return !refused;
    }

    // Cancelling only records the call: the handler stays, so a test can still complete a
    // cancelled session.
    void cancel() override {
        std::lock_guard lock(state().mutex);
        record().cancelled = true;
        recordCall(state(), "ASWebAuthenticationSession.cancel", {{"session", number_}});
    }

    // Callers hold the state's mutex.
    SessionCompletionHandler takeHandler() {
        // The first call marks the record completed and hands out a copy of the handler; every
        // later call gets nullptr.
        if (record().completed)
            return nullptr;
        record().completed = true;
        return handler_;
    }

  private:
    // Numbers start at 1, so session n sits at index n - 1.
    SessionRecord& record() { return state().records[number_ - 1]; }

    const int number_;
    SessionCompletionHandler handler_;
    std::weak_ptr<PresentationContextProviding> provider_;
};

namespace {

class SimulatedAuthenticationServices : public AuthenticationServices {
  public:
    std::shared_ptr<WebAuthenticationSession> makeWebAuthenticationSession(
        const std::string& url, const std::string& callbackUrlScheme,
        SessionCompletionHandler completionHandler) override {
        std::lock_guard lock(state().mutex);
        // Both vectors grow under the same lock, so number - 1 indexes the same session in each.
        // The first session gets 1.
        const int number = static_cast<int>(state().sessions.size()) + 1;
        auto session = std::make_shared<SimulatedSession>(number, std::move(completionHandler));
        state().sessions.push_back(session);
        SessionRecord record;
        record.number = number;
        record.url = url;
        record.callbackUrlScheme = callbackUrlScheme;
        state().records.push_back(std::move(record));
        recordCall(state(), "ASWebAuthenticationSession.initWithURL",
                   {{"session", number}, {"url", url}, {"callbackURLScheme", callbackUrlScheme}});
        return session;
    }
};

}  // namespace

AuthenticationServices& authenticationServices() {
    // The singleton is never deleted, so it stays usable through static destruction.
    static auto* const shared = new SimulatedAuthenticationServices;
    return *shared;
}

void refuseNextStart() {
    std::lock_guard lock(state().mutex);
    state().refuseNextStart = true;
}

std::vector<SessionRecord> sessions() {
    std::lock_guard lock(state().mutex);
    // Callers get a copy taken under the lock.
    return state().records;
}

CallbackUrl callbackUrl(const std::string& text) {
    return CallbackUrl{text, schemeOfUrl(text)};
}

void completeFromAnotherThread(int number, std::optional<CallbackUrl> url,
                               std::optional<SessionError> error, bool waitForHandler) {
    SessionCompletionHandler handler;
    {
        std::lock_guard lock(state().mutex);
        // The number is checked before the vector is indexed.
        if (number < 1 || number > static_cast<int>(state().sessions.size())) {
            throw std::invalid_argument("There is no simulated session " + std::to_string(number) +
                                        ".");
        }
        // The handler is taken under the lock, so of two racing completions of one session the
        // second throws.
        handler = state().sessions[number - 1]->takeHandler();
        if (!handler) {
            throw std::invalid_argument("The simulated session " + std::to_string(number) +
                                        " has already completed.");
        }
        nlohmann::json details = {{"session", number}};
        if (url)
            details["url"] = url->absoluteString;
        if (error) {
            // An error without a domain records null as its domain.
            details["errorDomain"] = error->domain ? nlohmann::json(*error->domain) : nullptr;
            details["errorCode"] = error->code;
        }
        recordCall(state(), "ASWebAuthenticationSession.completionHandler", std::move(details));
    }
    // The handler runs on its own thread with no lock held, so it can call back into the
    // simulation.
    std::thread completion(
        [handler = std::move(handler), url = std::move(url), error = std::move(error)]() mutable {
            handler(std::move(url), std::move(error));
        });
    if (waitForHandler) {
        completion.join();
    } else {
        completion.detach();
    }
}

}  // namespace simulated
}  // namespace norvi::webauth
