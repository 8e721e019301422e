// Module registration, `cancel` and environment teardown of the web-authentication addon.
#include <exception>

#include <napi.h>

#include "web-auth-addon/active_session.h"
#include "web-auth-addon/js_calls.h"
#include "web-auth-addon/native_failure_guard.h"
#include "web-auth-addon/platform/app_kit.h"
#include "web-auth-addon/platform/authentication_services.h"
#include "web-auth-addon/platform/main_queue.h"
#include "web-auth-addon/session_start.h"
#ifdef NORVI_WEB_AUTH_TEST_CONTROLS
#include "web-auth-addon/test_controls.h"
#endif

namespace norvi::webauth {
namespace {

Napi::Value Cancel(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() != 0) {
        throwTypeError(env, "cancel does not accept arguments.");
        return env.Undefined();
    }
    if (!appKit().isMainThread()) {
        throwError(env,
                   "The authentication session must be cancelled from Electron's main thread.");
        return env.Undefined();
    }
    if (!active_session)
        return env.Undefined();
    ReleasedSession released = releaseActiveSession();
    if (released.authSession)
        released.authSession->cancel();
    {
        Napi::HandleScope scope(env);
        // A throwing callback leaves its exception pending; the record goes all the same.
        callFunction(env, released.record->callback.Value(), {env.Null(), env.Null()});
    }
    return env.Undefined();
}

// Every environment that loads the addon registers this hook with itself as the data, so a
// worker that merely loaded the addon leaves the main thread's session alone when it exits.
void EnvironmentCleanup(void* data) {
    const auto env = static_cast<napi_env>(data);
    // Only a main-thread environment can have opened the session; others must not even read
    // the slot, which belongs to the main thread.
    if (!appKit().isMainThread())
        return;
    if (active_session && active_session->env == env) {
        ReleasedSession released = releaseActiveSession();
        if (released.authSession)
            released.authSession->cancel();
    }
    MainQueue::detach(env);
}

// Sets exports[name] to a new function; false, with the failure raised, when that fails.
bool exportFunction(napi_env env, napi_value exports, const char* name, napi_callback function) {
    napi_value value = nullptr;
    if (napi_create_function(env, name, NAPI_AUTO_LENGTH, function, nullptr, &value) != napi_ok ||
        napi_set_named_property(env, exports, name, value) != napi_ok) {
        raiseLastFailure(env);
        return false;
    }
    return true;
}

napi_value registerModule(napi_env env, napi_value exports) {
    try {
        selectPlatform();
    } catch (const std::exception& failure) {
        throwError(env, failure.what());
        return exports;
    }
    if (napi_add_env_cleanup_hook(env, EnvironmentCleanup, env) != napi_ok) {
        throwError(env, "Could not register the authentication-session cleanup hook.");
        return exports;
    }
    if (appKit().isMainThread() && MainQueue::attach(env) != napi_ok) {
        raiseLastFailure(env);
        return exports;
    }
    if (!exportFunction(env, exports, "start", guarded<Start>) ||
        !exportFunction(env, exports, "cancel", guarded<Cancel>)) {
        return exports;
    }
#ifdef NORVI_WEB_AUTH_TEST_CONTROLS
    if (napi_set_named_property(env, exports, "simulation", makeTestControls(env)) != napi_ok)
        raiseLastFailure(env);
#endif
    return exports;
}

}  // namespace
}  // namespace norvi::webauth

NAPI_MODULE_INIT() {
    return norvi::webauth::registerModule(env, exports);
}
