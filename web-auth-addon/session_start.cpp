/*
 * Checks the arguments of the JavaScript start call and opens one web authentication session for
 * it. Wrong argument types are thrown as TypeErrors; every later refusal goes to the callback as
 * an error object, and start returns undefined. openSession finds the window of the given view,
 * places the session record in the active-session slot, and brings the app and window forward. It
 * then builds and starts the system session with a completion handler keyed by the record's
 * serial.
 */
#include "web-auth-addon/session_start.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "web-auth-addon/active_session.h"
#include "web-auth-addon/js_calls.h"
#include "web-auth-addon/platform/app_kit.h"
#include "web-auth-addon/presentation_context.h"
#include "web-auth-addon/request_rules.h"
#include "web-auth-addon/session_completion.h"
#include "web-auth-addon/web_auth_errors.h"

namespace norvi::webauth {
namespace {

// Start has already checked for the main thread and an empty slot; a view with no window is
// refused before anything is placed.
void openSession(Napi::Env env, const Napi::Function& callback, const std::string& url,
                 const std::string& callbackScheme, std::uint64_t viewAddress) {
    std::shared_ptr<View> view = appKit().viewAtAddress(viewAddress);
    std::shared_ptr<Window> window = view ? view->window() : nullptr;
    if (!window) {
        CallError(env, callback, errors::windowUnavailable);
        return;
    }
    auto record = std::make_unique<ActiveSession>();
    record->env = env;
    record->callback = Napi::Persistent(callback);
    record->callbackScheme = callbackScheme;
    // The record has been moved into the slot, so the lines below write through active_session;
    // the returned serial ties the completion handler to this record only.
    const std::uint64_t serial = placeActiveSession(std::move(record));
    active_session->presentationContext = NorviWebAuthPresentationContext::initWithWindow(window);

    appKit().activateApplication();
    appKit().makeKeyAndOrderFront(*window);

    auto session = authenticationServices().makeWebAuthenticationSession(
        url, callbackScheme, makeCompletionHandler(serial));
    session->setPresentationContextProvider(active_session->presentationContext);
    session->setPrefersEphemeralWebBrowserSession(false);
    // Stored before start, so the slot holds the system session that the completion path cancels
    // when the environment is torn down.
    active_session->authSession = session;
    // The record is released before the callback runs, so the slot is already empty and a retry
    // from inside the callback is not refused as sessionAlreadyActive.
    if (!session->start()) {
        ReleasedSession released = releaseActiveSession();
        CallError(env, released.record->callback.Value(), errors::sessionStartFailed);
    }
}

// The bytes of a Buffer, or of a plain Uint8Array, which Node-API does not tell from one.
// Other typed arrays and DataViews are refused: Node-API answers them as Buffers too, but
// then cannot read them as one.
std::optional<std::span<const std::uint8_t>> handleBytes(napi_env env, napi_value value) {
    bool isTypedArray = false;
    if (napi_is_typedarray(env, value, &isTypedArray) != napi_ok || !isTypedArray)
        return std::nullopt;
    napi_typedarray_type type{};
    std::size_t length = 0;
    void* data = nullptr;
    if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) != napi_ok ||
        type != napi_uint8_array) {
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length);
}

}  // namespace

Napi::Value Start(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() != 4) {
        throwTypeError(env,
                       "start requires four arguments: authUrl, callbackScheme, "
                       "nativeWindowHandle, callback.");
        return env.Undefined();
    }
    // handleBytes runs only when both strings are present; any type failure leaves handle empty
    // and leads to the single TypeError below.
    const std::optional<std::span<const std::uint8_t>> handle =
        info[0].IsString() && info[1].IsString() ? handleBytes(env, info[2]) : std::nullopt;
    if (!handle || !info[3].IsFunction()) {
        throwTypeError(env,
                       "start expects two strings, a native-window-handle Buffer, and a "
                       "callback function.");
        return env.Undefined();
    }
    const std::string authUrl = info[0].As<Napi::String>().Utf8Value();
    const std::string callbackScheme = info[1].As<Napi::String>().Utf8Value();
    const auto callback = info[3].As<Napi::Function>();

    const std::optional<std::string> url = validatedAuthUrl(authUrl);
    if (!url) {
        CallError(env, callback, errors::invalidAuthUrl);
        return env.Undefined();
    }
    std::string normalizedScheme;
    if (!ParseCallbackScheme(callbackScheme, normalizedScheme)) {
        CallError(env, callback, errors::invalidCallbackScheme);
        return env.Undefined();
    }
    std::uint64_t viewAddress = 0;
    // A handle longer than eight bytes cannot fit viewAddress; for example, a 4-byte handle that
    // holdsOneHandle accepts fills only the low four bytes of the zeroed address.
    if (handle->size() > sizeof viewAddress || !appKit().holdsOneHandle(handle->size())) {
        CallError(env, callback, errors::handleNotOnePointer);
        return env.Undefined();
    }
    // Little-endian, as every system the addon is built for.
    std::memcpy(&viewAddress, handle->data(), handle->size());
    if (!appKit().isHandleValue(viewAddress)) {
        CallError(env, callback, errors::handleNotAPointer);
        return env.Undefined();
    }
    // The thread is checked after the values, so an invalid URL is reported as invalidAuthUrl on
    // any thread.
    if (!appKit().isMainThread()) {
        CallError(env, callback, errors::mainThreadRequired);
        return env.Undefined();
    }
    if (active_session) {
        CallError(env, callback, errors::sessionAlreadyActive);
        return env.Undefined();
    }
    openSession(env, callback, *url, normalizedScheme, viewAddress);
    return env.Undefined();
}

}  // namespace norvi::webauth
