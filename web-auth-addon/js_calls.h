#pragma once

#include <initializer_list>

#include <node_api.h>

// Calls into JS that never abort the host. JS can stop running in the middle of any call (a
// worker that exits or is terminated, a vm script that times out, an environment torn down),
// and node-addon-api answers such a failure with a fatal error; these helpers only report it.
namespace norvi::webauth {

enum class JsCallResult {
    returned,
    // An exception is pending in the environment: one the JS threw, or its termination.
    threw,
    // Nothing ran and nothing is pending: the environment can no longer run JS.
    notRun,
};

// Calls `function` with receiver undefined. A pending exception stays pending, so that it
// propagates out of the JS call that is running.
JsCallResult callFunction(napi_env env, napi_value function,
                          std::initializer_list<napi_value> args);

// What a Node-API call that returned `status` left behind.
JsCallResult resultOf(napi_env env, napi_status status);

// Raise an exception unless one is already pending or the environment can no longer run JS.
void throwError(napi_env env, const char* message);
void throwTypeError(napi_env env, const char* message);
// After a failed Node-API call: its error, raised as an `Error` unless an exception is pending.
void raiseLastFailure(napi_env env);

// For work that runs outside any JS call (a delivery from the main queue): hands the pending
// exception to the process's uncaught-exception handling, as Node does for its own callbacks.
// Nothing happens once the environment can no longer run JS.
void raiseUncaught(napi_env env);

}  // namespace norvi::webauth
