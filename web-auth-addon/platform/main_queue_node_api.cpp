// The main queue as a Node-API thread-safe function: its JS-thread callback runs each piece of
// posted work in order on the thread of the environment that created it.
#include <memory>
#include <mutex>

#include "web-auth-addon/platform/main_queue.h"

namespace norvi::webauth {
namespace {

struct Queue {
    std::mutex mutex;
    napi_threadsafe_function function = nullptr;
    napi_env env = nullptr;
    // Whether the function is referenced, keeping the event loop alive.
    bool held = false;
    // A session asks for the loop to be kept alive (holdEventLoop).
    bool sessionHold = false;
    bool holdingAllowed = true;
    // Work from postKeepingLoopAlive that has yet to run.
    int keepAlivePending = 0;
};

Queue& queue() {
    static Queue* const shared = new Queue;  // posts may race with process exit
    return *shared;
}

// Main thread only, with the queue's mutex held: references the function exactly while a
// session or pending keep-alive work wants the loop kept alive.
void updateHold(Queue& shared) {
    const bool hold = (shared.sessionHold && shared.holdingAllowed) || shared.keepAlivePending > 0;
    if (shared.function == nullptr || shared.held == hold)
        return;
    if (hold) {
        napi_ref_threadsafe_function(shared.env, shared.function);
    } else {
        napi_unref_threadsafe_function(shared.env, shared.function);
    }
    shared.held = hold;
}

void forget(Queue& shared) {
    shared.function = nullptr;
    shared.env = nullptr;
    shared.held = false;
    shared.sessionHold = false;
    shared.keepAlivePending = 0;
}

void runWork(napi_env env, napi_value, void*, void* data) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    // A null environment means the function is being torn down: drop what is left.
    if (env != nullptr)
        (*work)();
}

// Runs on the environment's thread once the function is gone, at teardown at the latest.
void forgetFunction(napi_env, void*, void*) {
    std::lock_guard lock(queue().mutex);
    forget(queue());
}

}  // namespace

napi_status MainQueue::attach(napi_env env) {
    std::lock_guard lock(queue().mutex);
    if (queue().function != nullptr)
        return napi_ok;
    napi_value name = nullptr;
    napi_status status =
        napi_create_string_utf8(env, "macos_web_auth_session delivery", NAPI_AUTO_LENGTH, &name);
    if (status != napi_ok)
        return status;
    napi_threadsafe_function function = nullptr;
    status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr,
                                             forgetFunction, nullptr, runWork, &function);
    if (status != napi_ok)
        return status;
    // Idle: no session, so nothing to wait for.
    status = napi_unref_threadsafe_function(env, function);
    queue().function = function;
    queue().env = env;
    return status;
}

void MainQueue::detach(napi_env env) {
    // Node closes the function itself at teardown; it must not be called from here on.
    std::lock_guard lock(queue().mutex);
    if (queue().env != env)
        return;
    forget(queue());
}

void MainQueue::post(std::function<void()> work) {
    auto item = std::make_unique<std::function<void()>>(std::move(work));
    std::lock_guard lock(queue().mutex);
    if (queue().function == nullptr)
        return;
    if (napi_call_threadsafe_function(queue().function, item.get(), napi_tsfn_nonblocking) ==
        napi_ok) {
        item.release();
    }
}

bool MainQueue::postKeepingLoopAlive(std::function<void()> work) {
    std::lock_guard lock(queue().mutex);
    const napi_threadsafe_function function = queue().function;
    if (function == nullptr)
        return false;
    auto item = std::make_unique<std::function<void()>>([function, work = std::move(work)] {
        work();
        std::lock_guard relock(queue().mutex);
        // A queue made since (by a new main environment) keeps its own count.
        if (queue().function != function)
            return;
        queue().keepAlivePending -= 1;
        updateHold(queue());
    });
    // Referenced before the work is queued, so the loop cannot end in between.
    queue().keepAlivePending += 1;
    updateHold(queue());
    if (napi_call_threadsafe_function(function, item.get(), napi_tsfn_nonblocking) != napi_ok) {
        queue().keepAlivePending -= 1;
        updateHold(queue());
        return false;
    }
    item.release();
    return true;
}

void MainQueue::holdEventLoop(bool hold) {
    std::lock_guard lock(queue().mutex);
    queue().sessionHold = hold;
    updateHold(queue());
}

void MainQueue::releaseEventLoop() {
    std::lock_guard lock(queue().mutex);
    queue().holdingAllowed = false;
    updateHold(queue());
}

}  // namespace norvi::webauth
