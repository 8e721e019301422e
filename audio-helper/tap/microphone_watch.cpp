#include "audio-helper/tap/microphone_watch.h"

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "audio-helper/core/commands.h"
#include "audio-helper/core/helper_error.h"
#include "audio-helper/core/output_records.h"
#include "audio-helper/tap/audio_object_properties.h"

namespace norvi::helper {
namespace {

bool isRecording(CoreAudio& coreAudio, AudioObjectID process) {
    const AudioObjectPropertyAddress address{kAudioProcessPropertyIsRunningInput, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    std::uint32_t running = 0;
    std::uint32_t size = sizeof running;
    return coreAudio.AudioObjectGetPropertyData(process, address, 0, nullptr, &size, &running) == 0 && running != 0;
}

// One poll, on a thread of its own: the platform may wait on an audio server that hangs, and the
// host's departure must not wait with it. None when the host went away first; the platform's
// waits are then given up, so the poll ends soon after.
std::optional<std::vector<std::string>> pollWhileHostStays(const HelperPlatform& platform,
                                                           const std::function<bool()>& hostGone) {
    auto poll = std::async(std::launch::async,
                           [coreAudio = platform.coreAudio] { return microphoneAppBundleIDs(*coreAudio); });
    while (poll.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (hostGone()) {
            if (platform.abandonWaits) platform.abandonWaits();
            poll.wait();
            return std::nullopt;
        }
    }
    return poll.get();
}

void writeLine(const std::vector<std::string>& bundleIds) {
    writeStdoutLine(encodeCompact(MicrophoneAppsEvent{.bundleIds = bundleIds}));
}

}  // namespace

std::vector<std::string> microphoneAppBundleIDs(CoreAudio& coreAudio) {
    std::vector<AudioObjectID> processes;
    try {
        processes = audioObjectIDArray(coreAudio, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                                       kAudioObjectPropertyScopeGlobal);
    } catch (const HelperError&) {
        // An unreadable list reads as nobody recording.
    }
    // std::string orders by unsigned bytes, which for UTF-8 is code-point order.
    std::set<std::string> recording;
    for (const AudioObjectID process : processes) {
        if (!isRecording(coreAudio, process)) continue;
        try {
            std::string bundleID =
                audioObjectCFString(coreAudio, process, kAudioProcessPropertyBundleID, kAudioObjectPropertyScopeGlobal);
            if (!bundleID.empty()) recording.insert(std::move(bundleID));
        } catch (const HelperError&) {
            // A process whose bundle ID cannot be read is left out.
        }
    }
    return {recording.begin(), recording.end()};
}

asio::awaitable<void> runMicrophoneWatch(HelperContext& context) {
    // The host is gone once the helper has a new parent: init, or whichever subreaper adopted
    // it (on Linux that is often not process 1).
    const pid_t host = ::getppid();
    const auto hostGone = [host] {
        const pid_t parent = ::getppid();
        return parent == 1 || parent != host;
    };
    if (host == 1) {
        co_return;
    }
    std::optional<std::vector<std::string>> first = pollWhileHostStays(context.platform, hostGone);
    if (!first) {
        co_return;
    }
    std::vector<std::string> reported = std::move(*first);
    writeLine(reported);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        if (hostGone()) {
            co_return;
        }
        std::optional<std::vector<std::string>> current = pollWhileHostStays(context.platform, hostGone);
        if (!current) {
            co_return;
        }
        if (*current != reported) {
            writeLine(*current);
            reported = std::move(*current);
        }
    }
}

}  // namespace norvi::helper
