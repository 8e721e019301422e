/*
 * Bridges the shared content-sharing picker to a coroutine. pickFilter stores a one-shot
 * continuation and a weak stream reference under the lock, posts the picker's setup to the main
 * executor, and waits. Observer callbacks all go through finish, which takes the continuation out
 * once, schedules the clean-up and resumes the waiter. Whether the wait ends with a result or is
 * given up, the clean-up is posted, and pickFilter blocks until the main loop has run it before
 * returning or throwing.
 */
#include "audio-helper/screencapturekit/screencapturekit_picker_bridge.h"

#include <future>

#include <asio/post.hpp>

#include "audio-helper/core/helper_error.h"

namespace norvi::helper {

ScreenCaptureKitPickerBridge::ScreenCaptureKitPickerBridge(ScreenCaptureKit& platform,
                                                           asio::any_io_executor mainExecutor)
    : platform_(platform), mainExecutor_(std::move(mainExecutor)) {}

asio::awaitable<SCContentFilter> ScreenCaptureKitPickerBridge::pickFilter(std::vector<std::string> excludedBundleIDs,
                                                                          std::shared_ptr<SCStream> stream) {
    auto continuation = std::make_shared<OneShot<Result>>();
    {
        std::lock_guard lock(stateLock_);
        continuation_ = continuation;
        stream_ = stream;
    }
    // The lambda holds the stream only weakly. If every other owner has dropped it before the main
    // loop runs this, the picker is never shown, and the start-failure callback resumes the waiter
    // with an error.
    asio::post(mainExecutor_, [self = shared_from_this(), weakStream = std::weak_ptr(stream),
                               excluded = std::move(excludedBundleIDs)] {
        const std::shared_ptr<SCStream> stream = weakStream.lock();
        if (!stream) {
            self->contentSharingPickerStartDidFailWithError(
                PlatformError("The stream ended before the picker could be shown."));
            return;
        }
        SCContentSharingPicker& picker = self->platform_.sharedPicker();
        const SCContentSharingPickerConfiguration configuration{
            .allowedPickerModes = SCContentSharingPickerModeSingleDisplay,
            .excludedBundleIDs = excluded,
            .allowsChangingSelectedContent = false,
        };
        // Limits the picker to one stream while it is shown; scheduleCleanUp sets the count back
        // to none.
        picker.setMaximumStreamCount(1);
        picker.addObserver(self);
        picker.setConfiguration(configuration, *stream);
        picker.presentPickerForStream(*stream, SCShareableContentStyleDisplay);
    });
    // Only the picker's bookkeeping refers to the stream from now on, and weakly.
    stream.reset();
    // An empty result means the wait was given up rather than resumed by one of the callbacks.
    std::optional<Result> result = co_await continuation->wait();
    if (!result) {
        // Given up because the run ends: no callback cleans up, so this does.
        scheduleCleanUp();
    }
    // The clean-up is queued on the main loop by now; the pick ends once it has run, so that
    // nothing of the picker outlives it, however soon the run ends.
    waitForMainLoop();
    if (!result) {
        throw HelperError("ScreenCaptureKit selection was abandoned.");
    }
    // A cancelled pick or a failed start arrives as a stored exception and is rethrown here.
    if (auto* error = std::get_if<std::exception_ptr>(&*result)) {
        std::rethrow_exception(*error);
    }
    co_return std::get<SCContentFilter>(*result);
}

void ScreenCaptureKitPickerBridge::contentSharingPickerDidUpdateWith(const SCContentFilter& filter, SCStream*) {
    finish(filter);
}

void ScreenCaptureKitPickerBridge::contentSharingPickerDidCancelFor(SCStream*) {
    finish(std::make_exception_ptr(HelperError("ScreenCaptureKit selection was cancelled.")));
}

void ScreenCaptureKitPickerBridge::contentSharingPickerStartDidFailWithError(const PlatformError& error) {
    finish(std::make_exception_ptr(error));
}

void ScreenCaptureKitPickerBridge::finish(Result result) {
    std::shared_ptr<OneShot<Result>> continuation;
    {
        std::lock_guard lock(stateLock_);
        // Moving the continuation out under the lock means only the first callback resumes the
        // waiter. A later callback finds it empty and only schedules another clean-up.
        continuation = std::move(continuation_);
        continuation_.reset();
    }
    scheduleCleanUp();
    if (continuation) {
        continuation->resume(std::move(result));
    }
}

void ScreenCaptureKitPickerBridge::scheduleCleanUp() {
    std::shared_ptr<SCStream> stream;
    {
        std::lock_guard lock(stateLock_);
        // The stream is locked once and the weak reference is cleared, so a second clean-up no
        // longer touches the stream's configuration.
        stream = stream_.lock();
        stream_.reset();
    }
    asio::post(mainExecutor_, [self = shared_from_this(), stream] {
        SCContentSharingPicker& picker = self->platform_.sharedPicker();
        picker.removeObserver(self.get());
        if (stream) {
            picker.setConfiguration(std::nullopt, *stream);
        }
        picker.setMaximumStreamCount(std::nullopt);
    });
}

void ScreenCaptureKitPickerBridge::waitForMainLoop() {
    // The main loop only serves short calls, so this wait is brief.
    auto done = std::make_shared<std::promise<void>>();
    asio::post(mainExecutor_, [done] { done->set_value(); });
    // Blocks the calling thread, not only the coroutine, until the main loop has run this marker
    // and therefore everything queued before it.
    done->get_future().wait();
}

}  // namespace norvi::helper
