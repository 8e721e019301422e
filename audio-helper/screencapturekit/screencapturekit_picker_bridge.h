#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "audio-helper/screencapturekit/platform/screencapturekit.h"
#include "support/one_shot.h"

namespace norvi::helper {

// Turns the system content-sharing picker's observer callbacks into one result: the filter the
// user chose, or an error. Every call on the shared picker runs on the main loop.
class ScreenCaptureKitPickerBridge final : public SCContentSharingPickerObserver,
                                           public std::enable_shared_from_this<ScreenCaptureKitPickerBridge> {
public:
    using Result = std::variant<SCContentFilter, std::exception_ptr>;

    ScreenCaptureKitPickerBridge(ScreenCaptureKit& platform, asio::any_io_executor mainExecutor);

    // Shows the picker for the stream, leaving out the given applications, and waits, without a
    // time limit, for the user's choice. The picker is set back however the wait ends.
    asio::awaitable<SCContentFilter> pickFilter(std::vector<std::string> excludedBundleIDs,
                                                std::shared_ptr<SCStream> stream);

    void contentSharingPickerDidUpdateWith(const SCContentFilter& filter, SCStream* stream) override;
    void contentSharingPickerDidCancelFor(SCStream* stream) override;
    void contentSharingPickerStartDidFailWithError(const PlatformError& error) override;

private:
    void finish(Result result);
    // Posts the picker's clean-up to the main loop: observer removed, configuration cleared,
    // maximum stream count reset.
    void scheduleCleanUp();
    // Returns once the main loop has run everything posted to it before.
    void waitForMainLoop();

    ScreenCaptureKit& platform_;
    asio::any_io_executor mainExecutor_;
    std::mutex stateLock_;
    std::shared_ptr<OneShot<Result>> continuation_;
    std::weak_ptr<SCStream> stream_;
};

}  // namespace norvi::helper
