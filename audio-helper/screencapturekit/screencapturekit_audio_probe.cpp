/*
 * Captures system audio through ScreenCaptureKit and hands each audio buffer to a shared PCM JSON
 * line writer. start() fetches the shareable content, excludes this process, its parent and the
 * listed applications from a filter on one display, creates the stream with screen and audio
 * outputs on two serial queues, starts capture and may then let the native picker replace the
 * filter. Audio buffers that arrive before the start completes are held and written after the
 * started record. stop() stops capture unless the system already did, drains both queues, writes
 * the ended record at most once and wakes any waitUntilStopped caller. stream_, streamStored_,
 * streamEnded_, stoppedBySystem_ and stopContinuation_ are shared under stateMutex_.
 */
#include "audio-helper/screencapturekit/screencapturekit_audio_probe.h"

#include <algorithm>
#include <unistd.h>

#include "audio-helper/core/audio_format_description.h"
#include "audio-helper/core/helper_error.h"
#include "audio-helper/core/stderr_writer.h"
#include "audio-helper/screencapturekit/completion_awaiting.h"
#include "audio-helper/screencapturekit/screencapturekit_picker_bridge.h"

namespace norvi::helper {
namespace {

using ShareableContentResult = std::pair<std::optional<SCShareableContent>, std::exception_ptr>;

// Turns the callback into an awaitable: a wait that yields no value counts as an aborted
// operation, a reported error is rethrown, and missing content becomes a default value, which
// start then rejects because it has no display.
asio::awaitable<SCShareableContent> shareableContent(ScreenCaptureKit& platform) {
    auto done = std::make_shared<OneShot<ShareableContentResult>>();
    platform.getShareableContent(false, true, [done](std::optional<SCShareableContent> content, std::exception_ptr error) {
        done->resume({std::move(content), std::move(error)});
    });
    std::optional<ShareableContentResult> result = co_await done->wait();
    if (!result) {
        throw std::system_error(asio::error::operation_aborted);
    }
    if (result->second) {
        std::rethrow_exception(result->second);
    }
    co_return result->first ? std::move(*result->first) : SCShareableContent{};
}

// Asks for 48 kHz stereo audio with the capturing process's own audio left out; the video side is
// only a 2-by-2 frame with a minimum frame interval of 1/30.
SCStreamConfiguration streamConfiguration() {
    SCStreamConfiguration configuration;
    configuration.setCapturesAudio(true);
    configuration.setExcludesCurrentProcessAudio(true);
    configuration.setQueueDepth(3);
    configuration.setSampleRate(48000);
    configuration.setChannelCount(2);
    configuration.setWidth(2);
    configuration.setHeight(2);
    configuration.setMinimumFrameInterval({1, 30});
    return configuration;
}

}  // namespace

// Screen and audio buffers get separate serial queues so that screen work never queues ahead of
// audio; stop flushes both.
ScreenCaptureKitAudioProbe::ScreenCaptureKitAudioProbe(std::shared_ptr<PcmJsonLineWriter> streamWriter,
                                                       HelperContext& context)
    : context_(context),
      screenOutputQueue_(std::make_shared<SerialQueue>("com.norvi.audio-helper.screencapturekit-screen-output")),
      outputQueue_(std::make_shared<SerialQueue>("com.norvi.audio-helper.screencapturekit-audio-output")),
      streamWriter_(std::move(streamWriter)) {}

// The main display wins wherever it sits in the list; otherwise the first reported display is
// used. For example, with displays 5 and 1 and main ID 1 the result is display 1; with main ID 9
// it is display 5; with no displays it is empty.
std::optional<SCDisplay> ScreenCaptureKitAudioProbe::chooseCaptureDisplay(const std::vector<SCDisplay>& displays,
                                                                          std::uint32_t mainDisplayID) {
    for (const SCDisplay& display : displays) {
        if (display.displayID == mainDisplayID) return display;
    }
    if (displays.empty()) return std::nullopt;
    return displays.front();
}

// Only running applications are returned, in the order reported; a listed bundle ID with no
// running application adds nothing here, and pickerExcludedBundleIDs adds it back for the picker.
std::vector<SCRunningApplication> ScreenCaptureKitAudioProbe::excludedApplications(
    const std::vector<SCRunningApplication>& running, const CommandOptions& options, std::int32_t ownPid,
    std::int32_t parentPid) {
    std::vector<SCRunningApplication> excluded;
    for (const SCRunningApplication& application : running) {
        const std::int32_t pid = application.processID;
        const bool listedPid = std::find(options.excludedPids.begin(), options.excludedPids.end(), pid) !=
                               options.excludedPids.end();
        const bool listedBundle = std::find(options.excludedBundleIDs.begin(), options.excludedBundleIDs.end(),
                                            application.bundleIdentifier) != options.excludedBundleIDs.end();
        if (pid == ownPid || pid == parentPid || listedPid || listedBundle) {
            excluded.push_back(application);
        }
    }
    return excluded;
}

asio::awaitable<void> ScreenCaptureKitAudioProbe::start(const CommandOptions& options) {
    ScreenCaptureKit& platform = *context_.platform.screenCaptureKit;
    const SCShareableContent content = co_await shareableContent(platform);
    std::vector<SCRunningApplication> excluded =
        excludedApplications(content.applications, options, ::getpid(), ::getppid());
    const std::optional<SCDisplay> display =
        chooseCaptureDisplay(content.displays, context_.platform.coreGraphics->CGMainDisplayID());
    if (!display) {
        throw HelperError("ScreenCaptureKit did not report an available display.");
    }
    // The picked content must leave out the same applications as the first filter.
    std::vector<std::string> pickerExclusions = pickerExcludedBundleIDs(excluded, options);
    // The filter covers the chosen display minus the excluded applications, with an empty
    // exception list.
    const SCContentFilter filter = SCContentFilter::initWithDisplay(*display, std::move(excluded), {});
    // The probe is handed over as a weak reference, both as delegate and as output, so these
    // registrations do not keep it alive.
    std::shared_ptr<SCStream> stream = platform.makeStream(filter, streamConfiguration(), weak_from_this());
    stream->addStreamOutput(weak_from_this(), SCStreamOutputType::screen, screenOutputQueue_);
    stream->addStreamOutput(weak_from_this(), SCStreamOutputType::audio, outputQueue_);
    {
        // streamStored_ is set before capture starts, so a stop that arrives while the start is
        // pending still stops this stream and writes the ended record.
        std::lock_guard lock(stateMutex_);
        stream_ = stream;
        streamStored_ = true;
    }
    writeStderr("sck-stream: starting capture\n");
    // The output begins on the audio queue right when the start completes, behind any buffer
    // that came before the completion, so that nothing is recorded ahead of the started record
    // and nothing delivered after the start is lost, however late this task goes on.
    auto begun = std::make_shared<OneShot<std::monostate>>();
    // On success the beginOutput task is posted to the audio queue before the completion is
    // called, so it is queued before any buffer delivered after the completion.
    co_await awaitCompletion([&](SCCompletion completion) {
        stream->startCapture([self = shared_from_this(), begun, completion = std::move(completion)](
                                 std::exception_ptr error) {
            if (!error) {
                self->outputQueue_->post([self, begun] {
                    self->beginOutput();
                    begun->resume(std::monostate{});
                });
            }
            completion(std::move(error));
        });
    });
    // This wait ends only once beginOutput has run on the audio queue; if it yields no value, the
    // start is treated as aborted.
    if (!co_await begun->wait()) {
        throw std::system_error(asio::error::operation_aborted);
    }
    if (options.usePicker) {
        co_await presentPicker(pickerExclusions, std::move(stream));
    }
}

// Empty IDs and repeats are skipped and first-seen order is kept: running apps {"a", "", "a"} and
// options {"b", "a"} give {"a", "b"}.
std::vector<std::string> ScreenCaptureKitAudioProbe::pickerExcludedBundleIDs(
    const std::vector<SCRunningApplication>& excluded, const CommandOptions& options) {
    std::vector<std::string> bundleIDs;
    const auto add = [&bundleIDs](const std::string& bundleID) {
        if (!bundleID.empty() && std::find(bundleIDs.begin(), bundleIDs.end(), bundleID) == bundleIDs.end()) {
            bundleIDs.push_back(bundleID);
        }
    };
    for (const SCRunningApplication& application : excluded) add(application.bundleIdentifier);
    for (const std::string& bundleID : options.excludedBundleIDs) add(bundleID);
    return bundleIDs;
}

// The picker runs through a bridge on the main executor, and the filter it returns replaces the
// one on the already running stream.
asio::awaitable<void> ScreenCaptureKitAudioProbe::presentPicker(const std::vector<std::string>& excludedBundleIDs,
                                                                std::shared_ptr<SCStream> stream) {
    writeStderr("sck-stream: presenting native ScreenCaptureKit picker\n");
    streamWriter_->writeDiagnostic("sck_picker_presented");
    auto bridge = std::make_shared<ScreenCaptureKitPickerBridge>(*context_.platform.screenCaptureKit,
                                                                 context_.mainExecutor);
    const SCContentFilter filter = co_await bridge->pickFilter(excludedBundleIDs, stream);
    co_await updateContentFilter(*stream, filter);
    writeStderr("sck-stream: picker selected style=" + std::to_string(filter.style) + "\n");
}

asio::awaitable<void> ScreenCaptureKitAudioProbe::updateContentFilter(SCStream& stream, const SCContentFilter& filter) {
    co_await awaitCompletion(
        [&](SCCompletion completion) { stream.updateContentFilter(filter, std::move(completion)); });
}

asio::awaitable<void> ScreenCaptureKitAudioProbe::stop() {
    std::shared_ptr<SCStream> stream;
    bool stoppedBySystem = false;
    {
        std::lock_guard lock(stateMutex_);
        stream = stream_;
        stoppedBySystem = stoppedBySystem_;
    }
    // A stream the system has already stopped is not stopped again; a failing stopCapture is only
    // logged, so the flush and the ended record still happen.
    if (stream && !stoppedBySystem) {
        try {
            co_await awaitCompletion([&](SCCompletion completion) { stream->stopCapture(std::move(completion)); });
        } catch (const std::exception& error) {
            writeStderr(std::string("sck-stream: stopCapture failed: ") + error.what() + "\n");
        }
    }
    // Every buffer the stream handed over before it stopped is recorded before the end; the
    // output queues run dry only here, so nothing waiting on them meets a stopped state.
    screenOutputQueue_->flush();
    outputQueue_->flush();
    bool writeEnded = false;
    {
        std::lock_guard lock(stateMutex_);
        // The ended record goes out only for a stream that was stored and only once: a second stop
        // finds streamEnded_ set, and a stop before any stream was stored writes nothing and
        // leaves hasEnded() false.
        writeEnded = streamStored_ && !streamEnded_;
        streamEnded_ = streamEnded_ || streamStored_;
        // Dropping stream_ releases the probe's reference to the stream.
        stream_.reset();
    }
    if (writeEnded) {
        streamWriter_->writeEnded();
    }
    streamWriter_->flush();
    // Wakes a waitUntilStopped caller only after the ended record is flushed.
    resumeStopContinuation();
}

// Returns at once when the system stopped the stream or the end was already written. Only one
// continuation is held; each call replaces the stored one.
asio::awaitable<void> ScreenCaptureKitAudioProbe::waitUntilStopped() {
    auto continuation = std::make_shared<OneShot<std::monostate>>();
    {
        std::lock_guard lock(stateMutex_);
        if (stoppedBySystem_ || streamEnded_) {
            co_return;
        }
        stopContinuation_ = continuation;
    }
    // A cancelled wait returns at once; the continuation left behind resumes nobody.
    co_await continuation->wait();
}

bool ScreenCaptureKitAudioProbe::hasEnded() {
    std::lock_guard lock(stateMutex_);
    return streamEnded_;
}

// Invalid buffers are dropped. Screen buffers are only logged once, after output has begun. Audio
// buffers arriving before beginOutput are held. The audio output was registered on the same queue
// that runs beginOutput, which keeps buffersBeforeStart_ and outputBegun_ in step.
void ScreenCaptureKitAudioProbe::stream(SCStream&, const std::shared_ptr<const CMSampleBuffer>& sampleBuffer,
                                        SCStreamOutputType type) {
    if (!CMSampleBufferIsValid(*sampleBuffer)) {
        return;
    }
    if (type == SCStreamOutputType::screen) {
        if (!sawFirstScreenSample_ && outputBegun_.load()) {
            sawFirstScreenSample_ = true;
            writeStderr("sck-stream: received first screen sample buffer\n");
        }
        return;
    }
    if (type != SCStreamOutputType::audio) {
        return;
    }
    {
        std::lock_guard lock(stateMutex_);
        if (streamEnded_) {
            return;  // after the ended record nothing more is written
        }
    }
    if (!outputBegun_) {
        buffersBeforeStart_.push_back(sampleBuffer);
        return;
    }
    recordAudio(*sampleBuffer);
}

// The started record is written before the flag is set and before the held buffers are replayed in
// arrival order, so no audio precedes it.
void ScreenCaptureKitAudioProbe::beginOutput() {
    writeStderr("sck-stream: capture started successfully\n");
    streamWriter_->writeStarted(std::nullopt);
    outputBegun_.store(true);
    for (const std::shared_ptr<const CMSampleBuffer>& sampleBuffer : buffersBeforeStart_) {
        recordAudio(*sampleBuffer);
    }
    buffersBeforeStart_.clear();
}

// Only the first recorded buffer logs its format and sample count; a missing format is logged as
// unknown.
void ScreenCaptureKitAudioProbe::recordAudio(const CMSampleBuffer& sampleBuffer) {
    if (!sawFirstAudioSample_) {
        sawFirstAudioSample_ = true;
        const AudioStreamBasicDescription* format =
            CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sampleBuffer));
        writeStderr("sck-stream: received first audio sample buffer format=" +
                    (format ? describeAudioFormat(*format) : std::string("format=unknown")) +
                    " samples=" + std::to_string(CMSampleBufferGetNumSamples(sampleBuffer)) + "\n");
    }
    streamWriter_->recordSampleBuffer(sampleBuffer);
}

// Marking stoppedBySystem_ makes the next stop skip stopCapture, and the resume ends a pending
// waitUntilStopped.
void ScreenCaptureKitAudioProbe::streamDidStopWithError(SCStream&, const PlatformError& error) {
    // Handled on the audio queue, behind every buffer delivered before the stop and behind the
    // start's own lines, so that the stream's events keep their order in both outputs.
    outputQueue_->post([self = shared_from_this(), message = std::string(error.what())] {
        writeStderr("sck-stream: stream stopped with error: " + message + "\n");
        {
            std::lock_guard lock(self->stateMutex_);
            self->stoppedBySystem_ = true;
        }
        self->resumeStopContinuation();
    });
}

// The continuation is taken under the lock but resumed outside it; a second call finds nothing to
// resume.
void ScreenCaptureKitAudioProbe::resumeStopContinuation() {
    std::shared_ptr<OneShot<std::monostate>> continuation;
    {
        std::lock_guard lock(stateMutex_);
        continuation = std::move(stopContinuation_);
        stopContinuation_.reset();
    }
    if (continuation) {
        continuation->resume(std::monostate{});
    }
}

}  // namespace norvi::helper
