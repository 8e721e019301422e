#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "audio-helper/core/command_options.h"
#include "audio-helper/core/helper_context.h"
#include "audio-helper/core/pcm_json_line_writer.h"
#include "audio-helper/screencapturekit/platform/screencapturekit.h"
#include "support/one_shot.h"
#include "support/serial_queue.h"

namespace norvi::helper {

// Captures what the computer plays through a ScreenCaptureKit stream over one display,
// leaving out the helper, its parent and the applications the options name, and feeds every
// audio sample buffer to the writer. It writes the stream's started and ended records and
// keeps the stream's end observable. The started record comes before any audio, and the ended
// record, written only by stop(), after every buffer the stream handed over before it stopped.
class ScreenCaptureKitAudioProbe final : public SCStreamOutput,
                                         public SCStreamDelegate,
                                         public std::enable_shared_from_this<ScreenCaptureKitAudioProbe> {
public:
    ScreenCaptureKitAudioProbe(std::shared_ptr<PcmJsonLineWriter> streamWriter, HelperContext& context);

    // Returns once the stream runs (and, with usePicker, once the picked display is captured).
    // May be given up (cancelled) at any step; stop() then ends whatever it got to.
    asio::awaitable<void> start(const CommandOptions& options);
    // Ends the stream (unless the system already stopped it), records every buffer it handed
    // over, then writes the ended record once if a stream was made; never fails.
    asio::awaitable<void> stop();
    // Returns when the system has stopped the stream or stop() has ended it, or at once when the
    // waiting operation is cancelled.
    asio::awaitable<void> waitUntilStopped();
    // Whether the ended record has been written.
    bool hasEnded();
    asio::awaitable<void> updateContentFilter(SCStream& stream, const SCContentFilter& filter);

    void stream(SCStream& stream, const std::shared_ptr<const CMSampleBuffer>& sampleBuffer,
                SCStreamOutputType type) override;
    void streamDidStopWithError(SCStream& stream, const PlatformError& error) override;

    // The main display when the platform reports it, else the first display, else none.
    static std::optional<SCDisplay> chooseCaptureDisplay(const std::vector<SCDisplay>& displays,
                                                         std::uint32_t mainDisplayID);
    // The bundle IDs the picker leaves out: those of the excluded applications, then the
    // options' own, each once.
    static std::vector<std::string> pickerExcludedBundleIDs(const std::vector<SCRunningApplication>& excluded,
                                                            const CommandOptions& options);
    // The running applications to leave out of the capture, in the platform's order.
    static std::vector<SCRunningApplication> excludedApplications(const std::vector<SCRunningApplication>& running,
                                                                  const CommandOptions& options,
                                                                  std::int32_t ownPid, std::int32_t parentPid);

private:
    asio::awaitable<void> presentPicker(const std::vector<std::string>& excludedBundleIDs,
                                        std::shared_ptr<SCStream> stream);
    // On the audio queue, once the capture has started: the started record, then the buffers
    // that came before it.
    void beginOutput();
    void recordAudio(const CMSampleBuffer& sampleBuffer);
    void resumeStopContinuation();

    HelperContext& context_;
    std::shared_ptr<SerialQueue> screenOutputQueue_;
    std::shared_ptr<SerialQueue> outputQueue_;
    std::shared_ptr<PcmJsonLineWriter> streamWriter_;
    // Each touched only by the queue of its output.
    bool sawFirstAudioSample_ = false;
    bool sawFirstScreenSample_ = false;
    std::vector<std::shared_ptr<const CMSampleBuffer>> buffersBeforeStart_;
    // Set on the audio queue; the screen queue reads it, so that its line, too, follows the
    // start's.
    std::atomic<bool> outputBegun_{false};

    // Guards the fields below, which the delegate callback, the output queues and the command's
    // task share.
    std::mutex stateMutex_;
    std::shared_ptr<OneShot<std::monostate>> stopContinuation_;
    std::shared_ptr<SCStream> stream_;
    bool streamStored_ = false;
    bool stoppedBySystem_ = false;
    bool streamEnded_ = false;
};

}  // namespace norvi::helper
