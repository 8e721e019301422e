#pragma once

#include <exception>

#include <napi.h>

#include "web-auth-addon/js_calls.h"

namespace norvi::webauth {

// An export as a plain Node-API callback, so that a native failure never crosses into the
// host: it becomes a JS Error. node-addon-api's own wrappers are not used, as they end the
// process when that Error cannot be thrown any more.
template <Napi::Value (*function)(const Napi::CallbackInfo&)>
napi_value guarded(napi_env env, napi_callback_info callbackInfo) {
    try {
        Napi::CallbackInfo info(env, callbackInfo);
        return function(info);
    } catch (const std::exception& failure) {
        throwError(env, failure.what());
        return nullptr;
    }
}

}  // namespace norvi::webauth
