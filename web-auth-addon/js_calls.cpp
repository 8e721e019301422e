#include "web-auth-addon/js_calls.h"

#include <string>

namespace norvi::webauth {

JsCallResult resultOf(napi_env env, napi_status status) {
    if (status == napi_ok)
        return JsCallResult::returned;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
        return JsCallResult::threw;
    // Node-API refuses to run JS in an environment that is going away: with
    // napi_pending_exception although none is pending (napi_cannot_run_js in later versions).
    return JsCallResult::notRun;
}

JsCallResult callFunction(napi_env env, napi_value function,
                          std::initializer_list<napi_value> args) {
    for (napi_value arg : args) {
        // An argument that could not be made: its failure is what the caller sees.
        if (arg == nullptr)
            return resultOf(env, napi_generic_failure);
    }
    napi_value receiver = nullptr;
    napi_status status = napi_get_undefined(env, &receiver);
    if (status == napi_ok) {
        status = napi_call_function(env, receiver, function, args.size(), args.begin(), nullptr);
    }
    return resultOf(env, status);
}

void throwError(napi_env env, const char* message) {
    napi_throw_error(env, nullptr, message);
}

void throwTypeError(napi_env env, const char* message) {
    napi_throw_type_error(env, nullptr, message);
}

void raiseLastFailure(napi_env env) {
    const napi_extended_error_info* info = nullptr;
    // Copied at once: the next Node-API call overwrites it.
    std::string message = "Error in native callback";
    if (napi_get_last_error_info(env, &info) == napi_ok && info->error_message != nullptr)
        message = info->error_message;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && !pending)
        throwError(env, message.c_str());
}

void raiseUncaught(napi_env env) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) != napi_ok || !pending)
        return;
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok && exception != nullptr)
        napi_fatal_exception(env, exception);
}

}  // namespace norvi::webauth
