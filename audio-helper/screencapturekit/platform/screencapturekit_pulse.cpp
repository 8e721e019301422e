/*
 * Serves the capture-platform interface from a PulseAudio server, audio only. The kit builds its
 * shareable content from a server snapshot plus this user's other running processes, and makes
 * streams from content filters. A stream turns its filter's excluded applications into a PID
 * selection for a pulse::PulseCapture. Each mix cycle of that capture is split into a two-plane
 * float sample buffer and posted to every audio output's queue. The picker has no window: it
 * answers at once with the one display and the exclusions. Completions, loss reports and picker
 * answers all go through one serial queue that the kit creates and shares with its picker and
 * streams.
 */
#include "audio-helper/screencapturekit/platform/screencapturekit_pulse.h"

#include <unistd.h>
#include <algorithm>
#include <mutex>

#include "audio-helper/core/platform/core_media_simulated.h"
#include "audio-helper/core/platform/process_lineage.h"
#include "audio-helper/core/platform/pulse_capture.h"

namespace norvi::helper {
namespace {

using pulse::PulseError;

// The one display: reported by getShareableContent when the server has a sink, and the display
// every picker answer selects.
constexpr std::uint32_t onlyDisplayID = 1;

// Each plane holds one channel, so a frame and a packet take 4 bytes, a single 32-bit float, not
// 8.
AudioStreamBasicDescription planarStereoFloat() {
    return {.mSampleRate = pulse::captureSampleRate,
            .mFormatID = kAudioFormatLinearPCM,
            .mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                            kAudioFormatFlagIsNonInterleaved,
            .mBytesPerPacket = 4,
            .mFramesPerPacket = 1,
            .mBytesPerFrame = 4,
            .mChannelsPerFrame = 2,
            .mBitsPerChannel = 32};
}

// Prefixes the message so that the error names its source.
PlatformError platformError(const PulseError& error) {
    return PlatformError(std::string("PulseAudio: ") + error.what());
}

// The audio outputs a stream delivers to, shared with its cycle thread.
struct Outputs {
    // The output is held weakly, so a stream never keeps its receiver alive; the queue is owned,
    // so posting to it never fails for lack of one.
    struct Output {
        std::weak_ptr<SCStreamOutput> output;
        std::shared_ptr<SerialQueue> queue;
    };
    // Taken by addStreamOutput and by every cycle while it posts, so an output added mid-cycle is
    // either served in full or not yet.
    std::mutex mutex;
    std::vector<Output> audio;
};

// An audio stream over the PulseAudio server: the stored selection is applied to a capture that
// exists only between startCapture and stopCapture.
class PulseStream final : public SCStream, public std::enable_shared_from_this<PulseStream> {
  public:
    PulseStream(std::shared_ptr<pulse::PulseServerLink> link,
                std::shared_ptr<SerialQueue> callbacks, const SCContentFilter& filter,
                bool excludesCurrentProcess, std::weak_ptr<SCStreamDelegate> delegate)
        : link_(std::move(link)),
          callbacks_(std::move(callbacks)),
          excludesCurrentProcess_(excludesCurrentProcess),
          excluded_(filter.excludedApplications),
          selection_(selectionFor(filter)),
          delegate_(std::move(delegate)) {}

    // Ends a capture still running, so no cycle outlives the stream that set it up.
    ~PulseStream() override {
        if (capture_)
            capture_->stop();
    }

    void addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                         std::shared_ptr<SerialQueue> queue) override {
        // Screen outputs are accepted and never served: this system has no screen to capture.
        if (type != SCStreamOutputType::audio)
            return;
        std::lock_guard lock(outputs_->mutex);
        outputs_->audio.push_back({std::move(output), std::move(queue)});
    }

    // Starts at most one capture: a call while one runs completes without error and changes
    // nothing. The capture is stored only after start() returns, so a PulseError leaves capture_
    // empty and a later call can try again. The completion is always posted, never run inline.
    void startCapture(SCCompletion completion) override {
        std::exception_ptr error;
        try {
            std::lock_guard lock(mutex_);
            if (!capture_) {
                auto capture = std::make_unique<pulse::PulseCapture>(link_, selection_,
                                                                     std::nullopt, delivery());
                // The handler holds the stream weakly and reports on the callback queue; a loss
                // after the stream is gone, or with no delegate left, reports nothing.
                capture->onServerLost(
                    [self = weak_from_this(), callbacks = callbacks_](const std::string& reason) {
                        callbacks->post([self, reason] {
                            auto stream = self.lock();
                            if (!stream)
                                return;
                            if (auto delegate = stream->delegate_.lock()) {
                                delegate->streamDidStopWithError(
                                    *stream, PlatformError("PulseAudio: " + reason));
                            }
                        });
                    });
                capture->start();
                capture_ = std::move(capture);
            }
        } catch (const PulseError& failure) {
            error = std::make_exception_ptr(platformError(failure));
        }
        callbacks_->post([completion = std::move(completion), error] { completion(error); });
    }

    // The capture is taken out under mutex_ and stopped after the lock is released, so other calls
    // are not held up while it stops. A second stop finds nothing and just completes.
    void stopCapture(SCCompletion completion) override {
        std::unique_ptr<pulse::PulseCapture> capture;
        {
            std::lock_guard lock(mutex_);
            capture = std::move(capture_);
        }
        if (capture)
            capture->stop();
        callbacks_->post([completion = std::move(completion)] { completion(nullptr); });
    }

    // Without a running capture only the stored selection changes, and the next startCapture uses
    // it. The completion never carries an error.
    void updateContentFilter(const SCContentFilter& filter, SCCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            excluded_ = filter.excludedApplications;
            selection_ = selectionFor(filter);
            if (capture_)
                capture_->setSelection(selection_);
        }
        callbacks_->post([completion = std::move(completion)] { completion(nullptr); });
    }

    // The applications the current filter leaves out (the helper itself aside).
    std::vector<SCRunningApplication> excludedApplications() const {
        std::lock_guard lock(mutex_);
        return excluded_;
    }

  private:
    // Called from the constructor too, where it reads excludesCurrentProcess_; that field is
    // declared before selection_ and so is already set. Example: a filter that excludes PIDs 100
    // and 200, with the current process excluded, gives processes {100, 200, own PID}, flagged
    // exclusive.
    pulse::CaptureSelection selectionFor(const SCContentFilter& filter) const {
        pulse::CaptureSelection selection;
        for (const SCRunningApplication& application : filter.excludedApplications) {
            selection.processes.push_back(application.processID);
        }
        if (excludesCurrentProcess_)
            selection.processes.push_back(static_cast<std::int32_t>(::getpid()));
        selection.exclusive = true;
        return selection;
    }

    // Each cycle of the mix becomes one sample buffer of two planes, queued to every audio output.
    pulse::PulseCapture::Cycle delivery() {
        // The tap is interleaved stereo: 960 floats give 480 frames, with evens to the left plane
        // and odds to the right. The second span is unused. One buffer is shared by every output,
        // and a posted block delivers only if both the output and the stream still exist.
        return [outputs = outputs_, self = weak_from_this()](std::span<const float> tap,
                                                             std::span<const float>) {
            // An odd trailing float has no partner and is dropped.
            const std::size_t frames = tap.size() / 2;
            std::vector<float> left(frames);
            std::vector<float> right(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                left[i] = tap[2 * i];
                right[i] = tap[2 * i + 1];
            }
            std::shared_ptr<const CMSampleBuffer> buffer =
                SimulatedSampleBuffer::withFloatPlanes(planarStereoFloat(), {left, right}, 1);
            std::lock_guard lock(outputs->mutex);
            for (const Outputs::Output& output : outputs->audio) {
                output.queue->post([weakOutput = output.output, self, buffer] {
                    auto target = weakOutput.lock();
                    auto stream = self.lock();
                    if (target && stream)
                        target->stream(*stream, buffer, SCStreamOutputType::audio);
                });
            }
        };
    }

    // Held by every capture this stream makes.
    std::shared_ptr<pulse::PulseServerLink> link_;
    // Where completions, loss reports and every stream callback go.
    std::shared_ptr<SerialQueue> callbacks_;
    bool excludesCurrentProcess_;
    // Shared with the cycle callback, which keeps the output list alive on its own, apart from the
    // stream.
    std::shared_ptr<Outputs> outputs_ = std::make_shared<Outputs>();
    // Guards excluded_, selection_ and capture_; outputs_ has its own mutex.
    mutable std::mutex mutex_;
    std::vector<SCRunningApplication> excluded_;
    pulse::CaptureSelection selection_;
    std::unique_ptr<pulse::PulseCapture> capture_;
    std::weak_ptr<SCStreamDelegate> delegate_;
};

// A picker with no window: presenting answers every observer through the callback queue.
class PulsePicker final : public SCContentSharingPicker {
  public:
    explicit PulsePicker(std::shared_ptr<SerialQueue> callbacks)
        : callbacks_(std::move(callbacks)) {}

    // Only the excluded bundle IDs are kept; no configuration clears them.
    void setConfiguration(const std::optional<SCContentSharingPickerConfiguration>& configuration,
                          SCStream&) override {
        std::lock_guard lock(mutex_);
        excludedBundleIDs_ =
            configuration ? configuration->excludedBundleIDs : std::vector<std::string>();
    }
    void setMaximumStreamCount(std::optional<std::int64_t>) override {}
    void addObserver(std::shared_ptr<SCContentSharingPickerObserver> observer) override {
        std::lock_guard lock(mutex_);
        observers_.push_back(std::move(observer));
    }
    // Matches by pointer identity; a pointer that was never added removes nothing.
    void removeObserver(const SCContentSharingPickerObserver* observer) override {
        std::lock_guard lock(mutex_);
        std::erase_if(observers_,
                      [observer](const auto& entry) { return entry.get() == observer; });
    }
    // The only display is chosen at once. What the stream leaves out now stays out, and so do
    // the applications whose bundle IDs the configuration names.
    void presentPickerForStream(SCStream& stream, std::int64_t) override;

    // Asked on the callback queue each time the picker is presented; the kit sets it once, in its
    // constructor.
    void setApplications(std::function<std::vector<SCRunningApplication>()> applications) {
        applications_ = std::move(applications);
    }

  private:
    std::shared_ptr<SerialQueue> callbacks_;
    std::function<std::vector<SCRunningApplication>()> applications_;
    std::mutex mutex_;
    std::vector<std::string> excludedBundleIDs_;
    std::vector<std::shared_ptr<SCContentSharingPickerObserver>> observers_;
};

class PulseScreenCaptureKit final : public ScreenCaptureKit {
  public:
    // callbacks_ is declared before picker_, so the picker is given a queue already made. A
    // failing snapshot yields no applications, so the picker still answers, with only the
    // exclusions it already has.
    explicit PulseScreenCaptureKit(std::shared_ptr<pulse::PulseServerLink> link)
        : link_(std::move(link)), picker_(callbacks_) {
        picker_.setApplications([this] {
            try {
                return applicationsOf(link_->connection()->snapshot());
            } catch (const PulseError&) {
                return std::vector<SCRunningApplication>();
            }
        });
    }

    // Both flags are ignored. On a PulseError the completion gets no content, only the error.
    void getShareableContent(
        bool, bool,
        std::function<void(std::optional<SCShareableContent>, std::exception_ptr)> completion)
        override {
        std::optional<SCShareableContent> content;
        std::exception_ptr error;
        try {
            const pulse::PulseSnapshot snapshot = link_->connection()->snapshot();
            content = SCShareableContent{applicationsOf(snapshot), {}};
            // The default sink is the one display; a server without sinks has none.
            if (!snapshot.sinks.empty())
                content->displays.push_back({onlyDisplayID});
        } catch (const PulseError& failure) {
            error = std::make_exception_ptr(platformError(failure));
        }
        callbacks_->post(
            [completion = std::move(completion), content, error] { completion(content, error); });
    }

    // Only the exact setter pair ("setExcludesCurrentProcessAudio:", "YES") counts; any other
    // value, "NO" included, leaves the current process in.
    std::shared_ptr<SCStream> makeStream(const SCContentFilter& filter,
                                         const SCStreamConfiguration& configuration,
                                         std::weak_ptr<SCStreamDelegate> delegate) override {
        const auto& calls = configuration.setterCalls();
        const bool excludesCurrentProcess =
            std::find(calls.begin(), calls.end(),
                      std::pair<std::string, std::string>("setExcludesCurrentProcessAudio:",
                                                          "YES")) != calls.end();
        return std::make_shared<PulseStream>(link_, callbacks_, filter, excludesCurrentProcess,
                                             std::move(delegate));
    }

    SCContentSharingPicker& sharedPicker() override { return picker_; }

  private:
    // Clients without a PID are skipped, and clients with the same PID merge into one entry.
    // Example: PID 42 first seen without an application ID and then as "org.example" yields a
    // single entry, 42 with "org.example".
    static std::vector<SCRunningApplication> applicationsOf(const pulse::PulseSnapshot& snapshot) {
        std::vector<SCRunningApplication> applications;
        for (const pulse::PulseClient& client : snapshot.clients) {
            const std::optional<std::int32_t> pid = pulse::processIDOf(client.properties);
            if (!pid)
                continue;
            auto known = std::find_if(
                applications.begin(), applications.end(),
                [&](const SCRunningApplication& entry) { return entry.processID == *pid; });
            const std::string bundle = pulse::applicationIDOf(client.properties);
            if (known == applications.end()) {
                applications.push_back({*pid, bundle});
            } else if (known->bundleIdentifier.empty()) {
                known->bundleIdentifier = bundle;
            }
        }
        // Every other running process of this user is an application too, without a bundle ID,
        // by PID: excluding one that plays nothing yet (the host, a shell) leaves out the
        // children that play for it later.
        std::vector<std::int32_t> clients;
        for (const SCRunningApplication& application : applications)
            clients.push_back(application.processID);
        // Sorted so that each listed process is checked with a binary search.
        std::sort(clients.begin(), clients.end());
        const uid_t user = ::getuid();
        for (const std::int32_t pid : pulse::listedProcesses()) {
            if (std::binary_search(clients.begin(), clients.end(), pid))
                continue;
            const std::optional<pulse::ProcessStat> stat = pulse::readProcessStat(pid);
            // Skips ended processes, kernel threads and processes of other users.
            if (!stat || stat->ended() || stat->isKernelThread() || pulse::realUserOf(pid) != user)
                continue;
            applications.push_back({pid, ""});
        }
        return applications;
    }

    std::shared_ptr<pulse::PulseServerLink> link_;
    std::shared_ptr<SerialQueue> callbacks_ =
        std::make_shared<SerialQueue>("com.norvi.pulse-screencapturekit");
    PulsePicker picker_;
};

// Observers and bundle IDs are copied under mutex_, so the posted answer does not read fields that
// a later call may change. A stream of another type adds no exclusions. Example: a stream that
// excludes PIDs 10 and 9, a configuration naming "org.example" and a client 42 with that ID give
// the excluded list {10, 9, 42}.
void PulsePicker::presentPickerForStream(SCStream& stream, std::int64_t) {
    std::vector<std::shared_ptr<SCContentSharingPickerObserver>> observers;
    std::vector<std::string> excludedBundleIDs;
    {
        std::lock_guard lock(mutex_);
        observers = observers_;
        excludedBundleIDs = excludedBundleIDs_;
    }
    // The helper leaves out itself, its parent and the processes it was told to before it shows
    // the picker; most of them have no bundle ID the configuration could name.
    std::vector<SCRunningApplication> alreadyExcluded;
    if (const auto* pulseStream = dynamic_cast<const PulseStream*>(&stream))
        alreadyExcluded = pulseStream->excludedApplications();
    callbacks_->post([observers, excludedBundleIDs, alreadyExcluded,
                      applications = applications_] {
        std::vector<SCRunningApplication> excluded = alreadyExcluded;
        // Keeps a PID the stream already excludes from being added twice.
        const auto listed = [&excluded](std::int32_t pid) {
            return std::any_of(excluded.begin(), excluded.end(),
                               [pid](const auto& entry) { return entry.processID == pid; });
        };
        for (const SCRunningApplication& application : applications()) {
            // Most processes have no bundle ID: an empty one names none of them.
            if (!application.bundleIdentifier.empty() && !listed(application.processID) &&
                std::find(excludedBundleIDs.begin(), excludedBundleIDs.end(),
                          application.bundleIdentifier) != excludedBundleIDs.end()) {
                excluded.push_back(application);
            }
        }
        const SCContentFilter filter =
            SCContentFilter::initWithDisplay({onlyDisplayID}, excluded, {});
        for (const auto& observer : observers)
            observer->contentSharingPickerDidUpdateWith(filter, nullptr);
    });
}

}  // namespace

// The returned kit makes its own callback queue; every stream and the picker share it.
std::shared_ptr<ScreenCaptureKit> makePulseScreenCaptureKit(
    std::shared_ptr<pulse::PulseServerLink> link) {
    return std::make_shared<PulseScreenCaptureKit>(std::move(link));
}

}  // namespace norvi::helper
