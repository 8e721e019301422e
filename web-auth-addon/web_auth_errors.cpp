#include "web-auth-addon/web_auth_errors.h"

#include "web-auth-addon/js_calls.h"

namespace norvi::webauth {
namespace {

// A failure (a property setter that throws, an environment that can no longer run JS) leaves
// the property out; the callback call after it sees the same failure.
void setProperty(napi_env env, napi_value object, const char* name, napi_value value) {
    if (value != nullptr)
        napi_set_named_property(env, object, name, value);
}

napi_value utf8String(napi_env env, std::string_view text) {
    napi_value string = nullptr;
    napi_create_string_utf8(env, text.data(), text.size(), &string);
    return string;
}

}  // namespace

Napi::Object MakeError(Napi::Env env, std::string_view code, std::string_view message,
                       const std::optional<std::string>& domain, std::int64_t nativeCode,
                       bool includeNativeFields) {
    napi_value error = nullptr;
    if (napi_create_object(env, &error) != napi_ok)
        return Napi::Object();
    setProperty(env, error, "code", utf8String(env, code));
    setProperty(env, error, "message", utf8String(env, message));
    if (includeNativeFields) {
        setProperty(env, error, "domain", utf8String(env, domain.value_or("")));
        napi_value number = nullptr;
        napi_create_double(env, static_cast<double>(nativeCode), &number);
        setProperty(env, error, "nativeCode", number);
    }
    return Napi::Object(env, error);
}

void CallError(Napi::Env env, const Napi::Function& callback, std::string_view code,
               std::string_view message) {
    Napi::Object error = MakeError(env, code, message, std::nullopt, 0, false);
    // A throwing callback leaves its exception pending: it propagates out of `start`.
    callFunction(env, callback, {error, env.Null()});
}

}  // namespace norvi::webauth
