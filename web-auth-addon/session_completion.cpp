#include "web-auth-addon/session_completion.h"

#include <napi.h>

#include "web-auth-addon/active_session.h"
#include "web-auth-addon/js_calls.h"
#include "web-auth-addon/platform/main_queue.h"
#include "web-auth-addon/request_rules.h"
#include "web-auth-addon/web_auth_errors.h"

namespace norvi::webauth {
namespace {

struct Outcome {
    Napi::Value error;
    Napi::Value callbackUrl;
};

Outcome failure(Napi::Env env, const ErrorText& text) {
    return {MakeError(env, text.code, text.message, std::nullopt, 0, false), env.Null()};
}

Outcome classify(Napi::Env env, const ActiveSession& record, const std::optional<CallbackUrl>& url,
                 const std::optional<SessionError>& error) {
    if (error) {
        if (error->domain == webAuthenticationSessionErrorDomain &&
            error->code == webAuthenticationSessionCanceledLogin) {
            return {env.Null(), env.Null()};
        }
        const ErrorText& text = errors::authenticationSessionFailed;
        return {MakeError(env, text.code, text.message, error->domain, error->code, true),
                env.Null()};
    }
    if (url) {
        if (url->scheme && equalIgnoringAsciiCase(*url->scheme, record.callbackScheme)) {
            return {env.Null(), Napi::String::New(env, url->absoluteString)};
        }
        return failure(env, errors::callbackSchemeMismatch);
    }
    return failure(env, errors::callbackMissing);
}

void deliverCompletion(std::uint64_t serial, const std::optional<CallbackUrl>& url,
                       const std::optional<SessionError>& error) {
    // Ended already by cancel, a refused start or teardown. A later session in the slot is not
    // this completion's to end: the platform may still report a session it was told to cancel.
    if (!active_session || active_session->serial != serial)
        return;
    ReleasedSession released = releaseActiveSession();
    const napi_env env = released.record->env;
    {
        Napi::HandleScope scope(env);
        Outcome outcome = classify(env, *released.record, url, error);
        switch (callFunction(env, released.record->callback.Value(),
                             {outcome.error, outcome.callbackUrl})) {
            case JsCallResult::returned:
                break;
            case JsCallResult::threw:
                // No JS call is running to propagate it: Node would drop it with a warning.
                raiseUncaught(env);
                break;
            case JsCallResult::notRun:
                // The environment is being torn down and ran this delivery before the cleanup
                // hook: end the session as the hook would.
                if (released.authSession)
                    released.authSession->cancel();
                break;
        }
    }
}

}  // namespace

SessionCompletionHandler makeCompletionHandler(std::uint64_t serial) {
    return [serial](std::optional<CallbackUrl> url, std::optional<SessionError> error) {
        MainQueue::post([serial, url = std::move(url), error = std::move(error)] {
            deliverCompletion(serial, url, error);
        });
    };
}

}  // namespace norvi::webauth
