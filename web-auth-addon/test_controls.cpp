/*
 * Builds the object of test-only functions that drive the simulated platform from JavaScript. Each
 * function is wrapped by guarded and throws a TypeError for bad arguments before calling into the
 * simulated namespace. Through them a test makes views and reads their windows, refuses a start,
 * reads recorded sessions and calls as plain values, and completes a session from another thread.
 * flushMainQueue and releaseEventLoop act on the main queue and refuse to run off the main thread.
 * JSON results reach JavaScript through a round trip in JSON.parse.
 */
#include "web-auth-addon/test_controls.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "web-auth-addon/js_calls.h"
#include "web-auth-addon/native_failure_guard.h"
#include "web-auth-addon/platform/app_kit.h"
#include "web-auth-addon/platform/main_queue.h"
#include "web-auth-addon/platform/simulated_platform.h"

namespace norvi::webauth {
namespace {

// Uses the environment's current global JSON.parse, so a script that replaces JSON or its parse
// changes what sessions and calls return.
Napi::Value fromJson(Napi::Env env, const nlohmann::json& value) {
    Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
    return json.Get("parse").As<Napi::Function>().Call(json,
                                                       {Napi::String::New(env, value.dump())});
}

// makeView(attached = true): the 8-byte handle of a new view, shown in a window of its own
// unless `attached` is false. Undefined takes the default, as for a JS default parameter.
Napi::Value makeView(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // No argument and an explicit undefined both give attached = true; makeView(false) makes a
    // view outside any window, which start then reports as windowUnavailable.
    const bool given = info.Length() == 1 && !info[0].IsUndefined();
    if (info.Length() > 1 || (given && !info[0].IsBoolean())) {
        throwTypeError(env, "makeView expects at most one argument, a boolean.");
        return env.Undefined();
    }
    const bool attached = !given || info[0].As<Napi::Boolean>().Value();
    const std::uint64_t address = simulated::makeView(attached);
    // Eight bytes in host order, the same layout that Start reads back with memcpy.
    return Napi::Buffer<std::uint8_t>::Copy(env, reinterpret_cast<const std::uint8_t*>(&address),
                                            sizeof address);
}

// windowOfView(handle): the number of the view's window, or null.
Napi::Value windowOfView(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // Only an exact 8-byte Buffer is accepted here, which is stricter than start, which takes any
    // length of one handle.
    if (info.Length() != 1 || !info[0].IsBuffer() ||
        info[0].As<Napi::Buffer<std::uint8_t>>().Length() != sizeof(std::uint64_t)) {
        throwTypeError(env, "windowOfView expects an 8-byte view handle.");
        return env.Undefined();
    }
    std::uint64_t address = 0;
    std::memcpy(&address, info[0].As<Napi::Buffer<std::uint8_t>>().Data(), sizeof address);
    const auto number = simulated::windowNumberOfView(address);
    return number ? Napi::Number::New(env, *number) : env.Null();
}

// Any arguments are ignored.
Napi::Value refuseNextStart(const Napi::CallbackInfo& info) {
    simulated::refuseNextStart();
    return info.Env().Undefined();
}

// The main queue belongs to the main thread's environment: a worker's loop and callbacks are
// not its to hold or run.
Napi::Value releaseEventLoop(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!appKit().isMainThread()) {
        throwError(env, "releaseEventLoop must be called from the main thread.");
        return env.Undefined();
    }
    MainQueue::releaseEventLoop();
    return env.Undefined();
}

// flushMainQueue(callback): calls back once every delivery posted so far has run, keeping the
// event loop alive until then, session or not.
Napi::Value flushMainQueue(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!appKit().isMainThread()) {
        throwError(env, "flushMainQueue must be called from the main thread.");
        return env.Undefined();
    }
    if (info.Length() != 1 || !info[0].IsFunction()) {
        throwTypeError(env, "flushMainQueue expects a callback function.");
        return env.Undefined();
    }
    // The shared_ptr keeps the persistent reference, and with it the callback, alive inside the
    // posted task until that task runs.
    auto callback =
        std::make_shared<Napi::FunctionReference>(Napi::Persistent(info[0].As<Napi::Function>()));
    // Runs as a delivery does.
    const bool posted =
        MainQueue::postKeepingLoopAlive([callback, env = static_cast<napi_env>(env)] {
            // No JS call's scope is open when the queue runs this task, so it opens its own scope;
            // a throwing callback is raised as uncaught, as in a delivery.
            Napi::HandleScope scope(env);
            if (callFunction(env, callback->Value(), {}) == JsCallResult::threw)
                raiseUncaught(env);
        });
    // posted is false once the queue is gone; the callback will then never run, so the caller gets
    // an Error instead.
    if (!posted)
        throwError(env, "flushMainQueue: the main queue is gone; the environment is ending.");
    return env.Undefined();
}

Napi::Value sessions(const Napi::CallbackInfo& info) {
    // Unset optional fields become JSON null, so a session whose start was never recorded shows
    // started: null rather than false.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& session : simulated::sessions()) {
        list.push_back({
            {"number", session.number},
            {"url", session.url},
            {"callbackURLScheme", session.callbackUrlScheme},
            {"prefersEphemeralWebBrowserSession",
             session.prefersEphemeralWebBrowserSession
                 ? nlohmann::json(*session.prefersEphemeralWebBrowserSession)
                 : nullptr},
            {"presentationContextProviderSet", session.presentationContextProviderSet},
            {"started", session.started ? nlohmann::json(*session.started) : nullptr},
            {"anchorWindow",
             session.anchorWindow ? nlohmann::json(*session.anchorWindow) : nullptr},
            {"cancelled", session.cancelled},
            {"completed", session.completed},
        });
    }
    return fromJson(info.Env(), list);
}

Napi::Value calls(const Napi::CallbackInfo& info) {
    return fromJson(info.Env(), nlohmann::json(simulated::calls()));
}

// complete({url, error: {domain, code}, session, concurrently}): the platform's completion
// handler for that session (the latest by default), called from another thread; without
// `concurrently`, complete returns once the handler has run.
Napi::Value complete(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() != 1 || !info[0].IsObject()) {
        throwTypeError(env, "complete expects an object: {url, error: {domain, code}, session}.");
        return env.Undefined();
    }
    const Napi::Object options = info[0].As<Napi::Object>();
    // A getter (or a proxy's trap) may throw: its exception is the call's, and nothing more is
    // asked of JavaScript while it is pending.
    const auto property = [&](const Napi::Object& object, const char* name) -> std::optional<Napi::Value> {
        Napi::Value value = object.Get(name);
        if (env.IsExceptionPending())
            return std::nullopt;
        return value;
    };
    // The properties are read in order: url, then error (code before domain), then session, then
    // concurrently. A throwing getter stops the reads there, and no later getter runs.
    const std::optional<Napi::Value> givenUrl = property(options, "url");
    if (!givenUrl)
        return env.Undefined();
    std::optional<CallbackUrl> url;
    if (!givenUrl->IsUndefined()) {
        if (!givenUrl->IsString()) {
            throwTypeError(env, "complete: url must be a string.");
            return env.Undefined();
        }
        // An undefined url means no URL at all; a string is turned into a CallbackUrl by the
        // simulated platform.
        url = simulated::callbackUrl(givenUrl->As<Napi::String>().Utf8Value());
    }
    const std::optional<Napi::Value> givenError = property(options, "error");
    if (!givenError)
        return env.Undefined();
    std::optional<SessionError> error;
    if (!givenError->IsUndefined()) {
        const char* shape = "complete: error must be {domain: string or null, code: number}.";
        if (!givenError->IsObject()) {
            throwTypeError(env, shape);
            return env.Undefined();
        }
        const Napi::Object object = givenError->As<Napi::Object>();
        const std::optional<Napi::Value> code = property(object, "code");
        if (!code)
            return env.Undefined();
        if (!code->IsNumber()) {
            throwTypeError(env, shape);
            return env.Undefined();
        }
        error = SessionError{};
        // Any number is taken as the code, unlike session below, which must be an exact int.
        error->code = code->As<Napi::Number>().Int64Value();
        const std::optional<Napi::Value> domain = property(object, "domain");
        if (!domain)
            return env.Undefined();
        // A null or missing domain leaves domain unset, which the completion path treats as a
        // failed authentication, never as a cancel.
        if (domain->IsString()) {
            error->domain = domain->As<Napi::String>().Utf8Value();
        } else if (!domain->IsNull() && !domain->IsUndefined()) {
            throwTypeError(env, "complete: error.domain must be a string or null.");
            return env.Undefined();
        }
    }
    // The default is the count of recorded sessions; for example, after three starts it is 3.
    int number = static_cast<int>(simulated::sessions().size());
    const std::optional<Napi::Value> session = property(options, "session");
    if (!session)
        return env.Undefined();
    // A session that is not a number, such as a string, is ignored, and the default stands.
    if (session->IsNumber()) {
        // NaN fails both range comparisons and 2.5 fails the floor test, so both are refused; -0
        // passes and becomes 0.
        const double given = session->As<Napi::Number>().DoubleValue();
        // A session's number, never one wrapped or cut to fit.
        if (!(given >= std::numeric_limits<int>::min() && given <= std::numeric_limits<int>::max()) ||
            given != std::floor(given)) {
            throwTypeError(env, "complete: session must be the number of a simulated session.");
            return env.Undefined();
        }
        number = static_cast<int>(given);
    }
    const std::optional<Napi::Value> concurrently = property(options, "concurrently");
    if (!concurrently)
        return env.Undefined();
    // Read by JavaScript truthiness, so an absent or falsy concurrently waits for the handler.
    const bool waitForHandler = !concurrently->ToBoolean().Value();
    // The handler only posts to the main queue, so the JS callback runs later from the queue, even
    // when complete waits.
    simulated::completeFromAnotherThread(number, std::move(url), std::move(error), waitForHandler);
    return env.Undefined();
}

}  // namespace

Napi::Object makeTestControls(Napi::Env env) {
    Napi::Object controls = Napi::Object::New(env);
    // Registers each guarded function under one name, which serves as both its JS function name
    // and its property.
    const auto add = [&](const char* name, napi_callback function) {
        napi_value value = nullptr;
        napi_create_function(env, name, NAPI_AUTO_LENGTH, function, nullptr, &value);
        controls.Set(name, Napi::Value(env, value));
    };
    add("makeView", guarded<makeView>);
    add("windowOfView", guarded<windowOfView>);
    add("refuseNextStart", guarded<refuseNextStart>);
    add("releaseEventLoop", guarded<releaseEventLoop>);
    add("flushMainQueue", guarded<flushMainQueue>);
    add("sessions", guarded<sessions>);
    add("calls", guarded<calls>);
    add("complete", guarded<complete>);
    // The domain that, paired with the canceled-login code, the completion path reports as a
    // cancel with no error.
    controls.Set("errorDomain",
                 Napi::String::New(env, std::string(webAuthenticationSessionErrorDomain)));
    return controls;
}

}  // namespace norvi::webauth
