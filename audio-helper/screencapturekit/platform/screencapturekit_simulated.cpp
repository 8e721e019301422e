/*
 * Simulates the capture platform from a scenario's "screenCaptureKit" section. parseConfig
 * validates that section into a Config, and one shared Machine joins it to the scenario's call
 * recorder and seeded delay sites. Every kit, stream and picker call is recorded, may fail with a
 * scripted error, and completes on one process-wide serial queue after a seeded delay, in call
 * order. A stream runs a delivery thread that makes sine or silent audio buffers and screen
 * buffers, paced by the clock or by room on standard output, and can end itself as the platform
 * would. The picker answers from its own threads after a scripted wait, which its destructor cuts
 * short and joins.
 */
#include "audio-helper/screencapturekit/platform/screencapturekit_simulated.h"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "audio-helper/core/platform/core_media_simulated.h"
#include "audio-helper/core/platform/simulated_pacing.h"
#include "support/simulation/scenario.h"

namespace norvi::helper {
namespace {

using nlohmann::json;
using simulation::ScenarioError;

// Used for the sine's phase step and its wrap.
constexpr double pi = 3.14159265358979323846;

// Marks the audio buffer with a given index to be delivered broken in one way; status is used only
// by bufferListFailure.
struct SpecialBuffer {
    enum class Kind { invalid, noFormatDescription, noStreamDescription, largerBufferList, bufferListFailure };
    Kind kind = Kind::invalid;
    OSStatus status = -12731;
};

// The user's scripted answer: outcome comes afterSeconds after presenting, secondCallback (if any)
// one more delay later; selectDisplayID and style shape a select, failMessage a fail, and none
// sends nothing.
struct PickerScript {
    enum class Outcome { select, cancel, fail, none };
    Outcome outcome = Outcome::select;
    std::optional<Outcome> secondCallback;
    double afterSeconds = 0.1;
    std::uint32_t selectDisplayID = 1;
    std::int64_t style = SCShareableContentStyleDisplay;
    std::string failMessage = "The content-sharing picker could not start.";
};

// Defaults apply when the scenario leaves a key out; parseConfig replaces the application list
// with the helper and its parent.
struct Config {
    std::vector<SCRunningApplication> applications;
    std::vector<SCDisplay> displays{{1}};
    // Only the presence of an operation matters: an empty description still makes the operation
    // fail.
    std::map<std::string, std::string> errors;  // operation -> error description
    double sineFrequency = 0;                    // 0: silence
    double sineAmplitude = 0;
    // At 48000 Hz, 480 frames make a 10 ms cycle.
    std::uint32_t framesPerBuffer = 480;
    // False: cycles are paced by room on standard output instead of the clock.
    bool realTime = true;
    // Absent: no limit on audio buffers.
    std::optional<std::uint64_t> maximumAudioBuffers;
    std::map<std::uint64_t, SpecialBuffer> specialAudioBuffers;
    // The first this many screen buffers are marked invalid.
    std::uint64_t invalidScreenBuffersFirst = 0;
    // Measured in scheduled stream time (cycle count times cycle length), not in wall-clock time.
    std::optional<double> stopWithErrorAfter;
    std::string stopWithErrorMessage = "The stream was stopped by the system.";
    PickerScript picker;
};

// Throws ScenarioError naming `where`, so the scenario's author sees which key is wrong.
PickerScript::Outcome parseOutcome(const std::string& text, const std::string& where) {
    if (text == "select") return PickerScript::Outcome::select;
    if (text == "cancel") return PickerScript::Outcome::cancel;
    if (text == "fail") return PickerScript::Outcome::fail;
    if (text == "none") return PickerScript::Outcome::none;
    throw ScenarioError("\"" + where + "\" must be \"select\", \"cancel\", \"fail\" or \"none\".");
}

// "self" and "parent" become this process and its parent. An integer must fit 32 bits signed: -1
// passes and 4294967295 fails. Any other value, such as a float or another string, fails.
std::int32_t parsePid(const json& value, const std::string& where) {
    if (value == "self") return ::getpid();
    if (value == "parent") return ::getppid();
    if (value.is_number_integer()) {
        const bool fits = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= INT32_MAX
                              : value.get<std::int64_t>() >= INT32_MIN && value.get<std::int64_t>() <= INT32_MAX;
        if (fits) return value.get<std::int32_t>();
    }
    throw ScenarioError("\"" + where + "\" must be a process id (a 32-bit number), \"self\" or \"parent\".");
}

// Each level rejects keys it does not know, and every value is range-checked, so a mistyped
// scenario fails before any simulated object exists.
Config parseConfig(const json& section) {
    constexpr const char* where = "screenCaptureKit";
    simulation::requireKnownKeys(section,
                                 {"applications", "displays", "errors", "audio", "specialAudioBuffers",
                                  "invalidScreenBuffersFirst", "stopWithErrorAfter", "stopWithErrorMessage", "picker"},
                                 where);
    Config config;
    // Given "applications", the list is replaced, not merged: an empty array leaves no
    // applications.
    config.applications = {{::getpid(), "com.norvi.audio-helper"}, {::getppid(), "com.norvi.host"}};
    if (section.contains("applications")) {
        config.applications.clear();
        for (const json& entry : section["applications"]) {
            simulation::requireKnownKeys(entry, {"pid", "bundleId"}, "screenCaptureKit.applications[]");
            // An entry without "pid" gets PID 0.
            config.applications.push_back({parsePid(entry.value("pid", json(0)), "screenCaptureKit.applications[].pid"),
                                           simulation::stringValue(entry, "bundleId", "", "screenCaptureKit.applications[]")});
        }
    }
    if (section.contains("displays")) {
        // Given "displays", the default display 1 is dropped: an empty array leaves no displays.
        config.displays.clear();
        for (const json& id : section["displays"]) {
            const bool fits = id.is_number_unsigned() ? id.get<std::uint64_t>() <= UINT32_MAX
                                                      : id.is_number_integer() && id.get<std::int64_t>() >= 0 &&
                                                            id.get<std::int64_t>() <= UINT32_MAX;
            if (!fits) {
                throw ScenarioError("\"screenCaptureKit.displays\" must list display ids between 0 and 4294967295.");
            }
            config.displays.push_back({id.get<std::uint32_t>()});
        }
    }
    if (section.contains("errors")) {
        const json& errors = section["errors"];
        simulation::requireKnownKeys(errors,
                                     {"getShareableContent", "addScreenOutput", "addAudioOutput", "startCapture",
                                      "stopCapture", "updateContentFilter"},
                                     "screenCaptureKit.errors");
        // Only the operations listed by requireKnownKeys can appear, and each description must be
        // a string.
        for (const auto& [operation, description] : errors.items()) {
            config.errors[operation] = simulation::stringValue(errors, operation, "", "screenCaptureKit.errors");
        }
    }
    if (section.contains("audio")) {
        const json& audio = section["audio"];
        constexpr const char* audioWhere = "screenCaptureKit.audio";
        simulation::requireKnownKeys(audio, {"sineFrequency", "sineAmplitude", "framesPerBuffer", "realTime", "maximumBuffers"},
                                     audioWhere);
        // Frequency defaults to 0 and so to silence, whatever the amplitude is.
        config.sineFrequency =
            simulation::numberValue(audio, "sineFrequency", 0, 0, simulation::highestScenarioRate, audioWhere, "Hz");
        config.sineAmplitude =
            simulation::numberValue(audio, "sineAmplitude", 0.5, 0, simulation::loudestScenarioAmplitude, audioWhere);
        config.framesPerBuffer =
            static_cast<std::uint32_t>(simulation::integerValue(audio, "framesPerBuffer", 480, 1, 1 << 20, audioWhere));
        config.realTime = simulation::boolValue(audio, "realTime", true, audioWhere);
        if (audio.contains("maximumBuffers")) {
            config.maximumAudioBuffers = simulation::integerValue(audio, "maximumBuffers", 0, 0,
                                                                  simulation::largestScenarioCount, audioWhere);
        }
    }
    // An absent key reads as an empty array. Two entries for the same index: the later one wins.
    for (const json& entry : section.value("specialAudioBuffers", json::array())) {
        constexpr const char* entryWhere = "screenCaptureKit.specialAudioBuffers[]";
        simulation::requireKnownKeys(entry, {"index", "kind", "status"}, entryWhere);
        const std::string kind = simulation::stringValue(entry, "kind", "invalid", entryWhere);
        static const std::map<std::string, SpecialBuffer::Kind> kinds = {
            {"invalid", SpecialBuffer::Kind::invalid},
            {"noFormatDescription", SpecialBuffer::Kind::noFormatDescription},
            {"noStreamDescription", SpecialBuffer::Kind::noStreamDescription},
            {"largerBufferList", SpecialBuffer::Kind::largerBufferList},
            {"bufferListFailure", SpecialBuffer::Kind::bufferListFailure},
        };
        if (!kinds.contains(kind)) throw ScenarioError("Unknown \"" + std::string(entryWhere) + ".kind\": " + kind);
        const auto index = simulation::integerValue(entry, "index", 0, 0, simulation::largestScenarioCount, entryWhere);
        config.specialAudioBuffers[static_cast<std::uint64_t>(index)] = {
            kinds.at(kind),
            static_cast<OSStatus>(simulation::integerValue(entry, "status", -12731, INT32_MIN, INT32_MAX, entryWhere))};
    }
    // A section-level key, read whether or not "audio" is given.
    config.invalidScreenBuffersFirst = static_cast<std::uint64_t>(
        simulation::integerValue(section, "invalidScreenBuffersFirst", 0, 0, simulation::largestScenarioCount, where));
    if (section.contains("stopWithErrorAfter")) {
        config.stopWithErrorAfter = simulation::numberValue(section, "stopWithErrorAfter", 0, 0,
                                                            simulation::longestScenarioSeconds, where, "seconds");
    }
    config.stopWithErrorMessage =
        simulation::stringValue(section, "stopWithErrorMessage", config.stopWithErrorMessage, where);
    if (section.contains("picker")) {
        const json& picker = section["picker"];
        constexpr const char* pickerWhere = "screenCaptureKit.picker";
        simulation::requireKnownKeys(picker, {"outcome", "secondCallback", "after", "selectDisplayID", "style", "failMessage"},
                                     pickerWhere);
        config.picker.outcome = parseOutcome(simulation::stringValue(picker, "outcome", "select", pickerWhere),
                                             "screenCaptureKit.picker.outcome");
        if (picker.contains("secondCallback")) {
            config.picker.secondCallback = parseOutcome(simulation::stringValue(picker, "secondCallback", "", pickerWhere),
                                                        "screenCaptureKit.picker.secondCallback");
        }
        config.picker.afterSeconds =
            simulation::numberValue(picker, "after", 0.1, 0, simulation::longestScenarioSeconds, pickerWhere, "seconds");
        config.picker.selectDisplayID =
            static_cast<std::uint32_t>(simulation::integerValue(picker, "selectDisplayID", 1, 0, UINT32_MAX, pickerWhere));
        // SCShareableContentStyle: none, window, display, application.
        config.picker.style = simulation::integerValue(picker, "style", SCShareableContentStyleDisplay, 0, 3, pickerWhere);
        config.picker.failMessage = simulation::stringValue(picker, "failMessage", config.picker.failMessage, pickerWhere);
    }
    return config;
}

// The form in which a filter's excluded applications are recorded.
json applicationsJson(const std::vector<SCRunningApplication>& applications) {
    json list = json::array();
    for (const SCRunningApplication& application : applications) {
        list.push_back({{"pid", application.processID}, {"bundleId", application.bundleIdentifier}});
    }
    return list;
}

// A value outside the enum is named "unknown".
const char* outputTypeName(SCStreamOutputType type) {
    switch (type) {
        case SCStreamOutputType::screen: return "screen";
        case SCStreamOutputType::audio: return "audio";
        case SCStreamOutputType::microphone: return "microphone";
    }
    return "unknown";
}

// Where completions and delegate calls are delivered. It lives as long as the process, so
// that a block holding the last reference to a simulated object never destroys the queue it
// runs on.
SerialQueue& callbackQueue() {
    static SerialQueue queue("com.norvi.simulated-screencapturekit");
    return queue;
}

// The seeded delays of every place where the simulated ScreenCaptureKit hands control back.
struct Delays {
    // One delay site for each place where control returns, named "screenCaptureKit." plus that
    // place.
    explicit Delays(const simulation::Timing& timing)
        : shareableContent(timing.site("screenCaptureKit.getShareableContent")),
          startCapture(timing.site("screenCaptureKit.startCapture")),
          stopCapture(timing.site("screenCaptureKit.stopCapture")),
          updateContentFilter(timing.site("screenCaptureKit.updateContentFilter")),
          sampleBuffer(timing.site("screenCaptureKit.sampleBuffer")),
          stopByPlatform(timing.site("screenCaptureKit.didStopWithError")),
          picker(timing.site("screenCaptureKit.picker")) {}

    std::shared_ptr<simulation::DelaySite> shareableContent;
    std::shared_ptr<simulation::DelaySite> startCapture;
    std::shared_ptr<simulation::DelaySite> stopCapture;
    std::shared_ptr<simulation::DelaySite> updateContentFilter;
    std::shared_ptr<simulation::DelaySite> sampleBuffer;
    std::shared_ptr<simulation::DelaySite> stopByPlatform;
    std::shared_ptr<simulation::DelaySite> picker;
};

// Hands a block to the callback queue, which runs it after the site's next delay. The delay
// is spent on the queue itself, so completions keep the order of the calls that caused them.
void postAfterDelay(simulation::DelaySite& site, std::function<void()> block) {
    // Drawn at once on the caller's thread, so the draws follow the order of the calls.
    const std::chrono::nanoseconds delay = site.next();
    callbackQueue().post([delay, block = std::move(block)] {
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        block();
    });
}

// State every simulated object shares: the configuration and the call record.
struct Machine {
    Config config;
    std::shared_ptr<simulation::CallRecorder> recorder;
    Delays delays;

    // With no recorder the call is not recorded and nothing fails.
    void record(std::string_view call, const json& details = nullptr) const {
        if (recorder) recorder->record(call, details);
    }
    // A fresh exception for each call; nullptr when the scenario scripts no failure for the
    // operation.
    std::exception_ptr error(const std::string& operation) const {
        auto found = config.errors.find(operation);
        return found == config.errors.end() ? nullptr : std::make_exception_ptr(PlatformError(found->second));
    }
};

// Fixed at 48000 Hz to match the cycle length and sine step that deliver and makeAudioBuffer
// compute.
AudioStreamBasicDescription planarStereoFloat() {
    return {.mSampleRate = 48000,
            .mFormatID = kAudioFormatLinearPCM,
            .mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
            .mBytesPerPacket = 4,
            .mFramesPerPacket = 1,
            .mBytesPerFrame = 4,
            .mChannelsPerFrame = 2,
            .mBitsPerChannel = 32};
}

// A stream whose delivery thread runs between startCapture and stopCapture; it serves screen and
// audio outputs only.
class SimulatedStream final : public SCStream, public std::enable_shared_from_this<SimulatedStream> {
public:
    SimulatedStream(std::shared_ptr<Machine> machine, std::weak_ptr<SCStreamDelegate> delegate)
        : machine_(std::move(machine)), delegate_(std::move(delegate)) {}
    ~SimulatedStream() override { stopDelivery(); }

    // Recorded before the scripted error is thrown, so a failing call still appears in the record.
    // A microphone output uses the "addAudioOutput" error and is stored, yet deliver sends it
    // nothing.
    void addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                         std::shared_ptr<SerialQueue> queue) override {
        machine_->record("SCStream.addStreamOutput", {{"type", outputTypeName(type)}});
        const char* operation = type == SCStreamOutputType::screen ? "addScreenOutput" : "addAudioOutput";
        if (std::exception_ptr error = machine_->error(operation)) std::rethrow_exception(error);
        std::lock_guard lock(mutex_);
        outputs_.push_back({std::move(output), type, std::move(queue)});
    }

    // With a scripted error no delivery starts and the completion carries the error. A second
    // start while delivering starts nothing new.
    void startCapture(SCCompletion completion) override {
        machine_->record("SCStream.startCapture");
        std::exception_ptr error = machine_->error("startCapture");
        if (!error) startDelivery();
        postAfterDelay(*machine_->delays.startCapture,
                       [completion = std::move(completion), error] { completion(error); });
    }

    // Delivery is stopped before the record is made, so its audioBuffers count is final.
    void stopCapture(SCCompletion completion) override {
        stopDelivery();
        // Recorded once delivery has ended, with how much audio the program was handed.
        machine_->record("SCStream.stopCapture", {{"audioBuffers", deliveredAudio_.load()}});
        postAfterDelay(*machine_->delays.stopCapture,
                       [completion = std::move(completion),
                        error = machine_->error("stopCapture")] { completion(error); });
    }

    // Only recorded and completed; the filter changes nothing in delivery.
    void updateContentFilter(const SCContentFilter& filter, SCCompletion completion) override {
        machine_->record("SCStream.updateContentFilter",
                         {{"displayID", filter.display.displayID}, {"style", filter.style}});
        postAfterDelay(*machine_->delays.updateContentFilter,
                       [completion = std::move(completion),
                        error = machine_->error("updateContentFilter")] { completion(error); });
    }

private:
    struct Output {
        std::weak_ptr<SCStreamOutput> output;
        SCStreamOutputType type;
        std::shared_ptr<SerialQueue> queue;
    };

    // After a stop has joined the thread it is no longer joinable, so capture can start again;
    // stopping_ is reset for the new thread.
    void startDelivery() {
        std::lock_guard lock(mutex_);
        if (delivery_.joinable()) return;
        stopping_ = false;
        delivery_ = std::thread([this] { deliver(); });
    }

    // stopping_ is set under the lock before the notify, so a wait that has checked its predicate
    // but not yet blocked cannot miss it. Joining the running thread from itself would throw,
    // hence the detach.
    void stopDelivery() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (!delivery_.joinable()) return;
        if (delivery_.get_id() == std::this_thread::get_id()) {
            delivery_.detach();  // the last reference went on the delivery thread itself
        } else {
            delivery_.join();
        }
    }

    // One audio buffer per cycle, a screen buffer every third or fourth cycle (30 per second).
    void deliver() {
        const Config& config = machine_->config;
        const auto cycle = std::chrono::duration<double>(config.framesPerBuffer / 48000.0);
        const auto started = std::chrono::steady_clock::now();
        std::uint64_t audioIndex = 0;
        std::uint64_t screenIndex = 0;
        double phase = 0;
        for (std::uint64_t n = 0;; ++n) {
            const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(cycle * n);
            {
                std::unique_lock lock(mutex_);
                if (config.realTime) {
                    // Sleeps until the cycle is due, woken early only by a stop.
                    wake_.wait_until(lock, due, [this] { return stopping_; });
                }
                // A seeded extra delay before each cycle, also cut short by a stop.
                if (const auto delay = machine_->delays.sampleBuffer->next(); delay.count() > 0) {
                    wake_.wait_for(lock, delay, [this] { return stopping_; });
                }
                if (stopping_) return;
            }
            // Given a check of stopping_, so a stop is noticed while it waits for room.
            if (!config.realTime) {
                waitUntilStandardOutputHasRoom([this] {
                    std::lock_guard lock(mutex_);
                    return stopping_;
                });
            }
            // Example: stopWithErrorAfter 0.05 with 10 ms cycles stops at n = 5, after audio
            // buffers 0 to 4, before sending a sixth.
            const double elapsed = std::chrono::duration<double>(cycle * n).count();
            if (config.stopWithErrorAfter && elapsed >= *config.stopWithErrorAfter) {
                stopByPlatform();
                return;
            }
            // Past the limit, a real-time stream goes on sending screen buffers on schedule; one
            // without real time has no further pacing, so it waits for the stop and ends.
            if (!config.maximumAudioBuffers || audioIndex < *config.maximumAudioBuffers) {
                send(SCStreamOutputType::audio, makeAudioBuffer(audioIndex++, phase));
                // Read by the stopCapture and didStopWithError records.
                deliveredAudio_.store(audioIndex);
            } else if (!config.realTime) {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_; });
                return;
            }
            if (elapsed * 30 >= static_cast<double>(screenIndex)) {
                auto screen = std::make_shared<SimulatedSampleBuffer>();
                // With invalidScreenBuffersFirst 2, screens 0 and 1 are invalid and every later
                // one is valid.
                screen->valid = screenIndex++ >= config.invalidScreenBuffersFirst;
                send(SCStreamOutputType::screen, std::move(screen));
            }
        }
    }

    // Both planes carry the same samples. The phase is passed in and out, so the sine continues
    // across buffers: at 480 Hz each sample advances it by 2π/100, a period of 100 samples. A
    // special entry for this index breaks the finished buffer.
    std::shared_ptr<const CMSampleBuffer> makeAudioBuffer(std::uint64_t index, double& phase) const {
        const Config& config = machine_->config;
        std::vector<float> plane(config.framesPerBuffer);
        for (float& sample : plane) {
            sample = config.sineFrequency > 0 ? static_cast<float>(config.sineAmplitude * std::sin(phase)) : 0.0f;
            phase = std::fmod(phase + 2 * pi * config.sineFrequency / 48000.0, 2 * pi);
        }
        auto buffer = SimulatedSampleBuffer::withFloatPlanes(planarStereoFloat(), {plane, plane}, 1);
        auto special = config.specialAudioBuffers.find(index);
        if (special != config.specialAudioBuffers.end()) {
            switch (special->second.kind) {
                case SpecialBuffer::Kind::invalid: buffer->valid = false; break;
                case SpecialBuffer::Kind::noFormatDescription: buffer->description.reset(); break;
                case SpecialBuffer::Kind::noStreamDescription:
                    buffer->description->streamBasicDescription.reset();
                    break;
                case SpecialBuffer::Kind::largerBufferList: buffer->extraListBytes = 64; break;
                case SpecialBuffer::Kind::bufferListFailure: buffer->bufferListStatus = special->second.status; break;
            }
        }
        return buffer;
    }

    // Posts only to outputs of the given type. mutex_ is held while posting, so addStreamOutput
    // cannot change the list mid-send.
    void send(SCStreamOutputType type, std::shared_ptr<const CMSampleBuffer> buffer) {
        std::lock_guard lock(mutex_);
        for (const Output& output : outputs_) {
            if (output.type != type) continue;
            output.queue->post([weakOutput = output.output, self = weak_from_this(), buffer, type] {
                auto target = weakOutput.lock();
                auto stream = self.lock();
                if (target && stream) target->stream(*stream, buffer, type);
            });
        }
    }

    // Runs on the delivery thread, which returns right after, so no buffer follows the stop. The
    // block owns the stream until the delegate has been told.
    void stopByPlatform() {
        machine_->record("SCStream.didStopWithError",
                         {{"error", machine_->config.stopWithErrorMessage},
                          {"audioBuffers", deliveredAudio_.load()}});
        postAfterDelay(*machine_->delays.stopByPlatform, [self = shared_from_this()] {
            if (auto delegate = self->delegate_.lock()) {
                delegate->streamDidStopWithError(*self, PlatformError(self->machine_->config.stopWithErrorMessage));
            }
        });
    }

    std::shared_ptr<Machine> machine_;
    std::weak_ptr<SCStreamDelegate> delegate_;
    // Guards stopping_, outputs_ and the start of delivery_.
    std::mutex mutex_;
    // Wakes the delivery thread's waits when a stop is requested.
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> deliveredAudio_{0};
    std::vector<Output> outputs_;
    std::thread delivery_;
};

// A scripted picker: each presentation starts a thread that answers the observers as the scenario
// says.
class SimulatedPicker final : public SCContentSharingPicker {
public:
    explicit SimulatedPicker(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

    // Recorded as null when no configuration is given.
    void setConfiguration(const std::optional<SCContentSharingPickerConfiguration>& configuration, SCStream&) override {
        json details = nullptr;
        if (configuration) {
            details = {{"allowedPickerModes", configuration->allowedPickerModes},
                       {"excludedBundleIDs", configuration->excludedBundleIDs},
                       {"allowsChangingSelectedContent", configuration->allowsChangingSelectedContent}};
        }
        machine_->record("SCContentSharingPicker.setConfiguration", {{"configuration", details}});
    }

    void setMaximumStreamCount(std::optional<std::int64_t> count) override {
        machine_->record("SCContentSharingPicker.setMaximumStreamCount",
                         {{"count", count ? json(*count) : json(nullptr)}});
    }

    void addObserver(std::shared_ptr<SCContentSharingPickerObserver> observer) override {
        machine_->record("SCContentSharingPicker.addObserver");
        std::lock_guard lock(mutex_);
        observers_.push_back(std::move(observer));
    }

    void removeObserver(const SCContentSharingPickerObserver* observer) override {
        machine_->record("SCContentSharingPicker.removeObserver");
        std::lock_guard lock(mutex_);
        std::erase_if(observers_, [observer](const auto& entry) { return entry.get() == observer; });
    }

    // Each call adds one answerer thread; the destructor joins them all. The thread answers the
    // observers copied here, not those added later.
    void presentPickerForStream(SCStream&, std::int64_t contentStyle) override {
        machine_->record("SCContentSharingPicker.presentPickerForStream", {{"style", contentStyle}});
        const PickerScript& script = machine_->config.picker;
        std::vector<std::shared_ptr<SCContentSharingPickerObserver>> observers;
        {
            std::lock_guard lock(mutex_);
            observers = observers_;
        }
        // Drawn here, in the order of the calls, so that the seed alone decides them.
        const std::chrono::nanoseconds delays[] = {machine_->delays.picker->next(),
                                                   machine_->delays.picker->next()};
        // The user's answer arrives later, from a thread of the system's. The picker ends it (and
        // waits for it) when it goes, so that no answer reaches a program that is shutting down.
        std::lock_guard lock(mutex_);
        // Example: after 0.1 and seeded delays of zero, every observer gets select 0.1 s after
        // presenting; a secondCallback of cancel follows once the second delay has passed. Answers
        // run on this thread, not on the callback queue.
        answerers_.emplace_back([this, observers, script, delays] {
            if (!sleepUnlessClosing(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double>(script.afterSeconds)) +
                                    delays[0]))
                return;
            bool first = true;
            // The first outcome is always present; a missing second one is skipped.
            for (const auto& outcome : {std::optional(script.outcome), script.secondCallback}) {
                if (!outcome)
                    continue;
                if (!first && !sleepUnlessClosing(delays[1]))
                    return;
                first = false;
                for (const auto& observer : observers)
                    answer(*observer, *outcome, script);
            }
        });
    }

    // The threads are moved out and joined after mutex_ is released: each answerer takes mutex_ in
    // sleepUnlessClosing, so joining while holding it could deadlock.
    ~SimulatedPicker() override {
        std::vector<std::thread> answerers;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            answerers = std::move(answerers_);
        }
        wake_.notify_all();
        for (std::thread& answerer : answerers)
            answerer.join();
    }
    SimulatedPicker(const SimulatedPicker&) = delete;
    SimulatedPicker& operator=(const SimulatedPicker&) = delete;

private:
    // A select carries no exclusions, only the scripted display and style.
    static void answer(SCContentSharingPickerObserver& observer, PickerScript::Outcome outcome, const PickerScript& script) {
        switch (outcome) {
            case PickerScript::Outcome::select: {
                SCContentFilter filter = SCContentFilter::initWithDisplay({script.selectDisplayID}, {}, {});
                filter.style = script.style;
                observer.contentSharingPickerDidUpdateWith(filter, nullptr);
                break;
            }
            case PickerScript::Outcome::cancel: observer.contentSharingPickerDidCancelFor(nullptr); break;
            case PickerScript::Outcome::fail:
                observer.contentSharingPickerStartDidFailWithError(PlatformError(script.failMessage));
                break;
            case PickerScript::Outcome::none: break;
        }
    }

    // False when the picker is closing.
    bool sleepUnlessClosing(std::chrono::nanoseconds duration) {
        std::unique_lock lock(mutex_);
        // wait_for returns the predicate's final value, so true means closing and the sleep
        // reports false.
        return !wake_.wait_for(lock, duration, [this] { return closing_; });
    }

    std::shared_ptr<Machine> machine_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool closing_ = false;
    std::vector<std::thread> answerers_;
    std::vector<std::shared_ptr<SCContentSharingPickerObserver>> observers_;
};

// The kit that makeSimulatedScreenCaptureKit returns: it shares one Machine with each stream it
// makes and with its picker.
class SimulatedScreenCaptureKit final : public ScreenCaptureKit {
public:
    // machine_ is declared before picker_, so the picker is handed the machine already moved in.
    explicit SimulatedScreenCaptureKit(std::shared_ptr<Machine> machine)
        : machine_(std::move(machine)), picker_(machine_) {}
    // The callback queue outlives every machine; the blocks this one handed it hold the
    // program's completions, and those must have run (and let go of the executors they resume)
    // before the program tears its executors down.
    ~SimulatedScreenCaptureKit() override { callbackQueue().flush(); }
    SimulatedScreenCaptureKit(const SimulatedScreenCaptureKit&) = delete;
    SimulatedScreenCaptureKit& operator=(const SimulatedScreenCaptureKit&) = delete;

    // Both flags are only recorded. With a scripted error the completion gets no content.
    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             std::function<void(std::optional<SCShareableContent>, std::exception_ptr)> completion) override {
        machine_->record("SCShareableContent.getShareableContent",
                         {{"excludingDesktopWindows", excludingDesktopWindows}, {"onScreenWindowsOnly", onScreenWindowsOnly}});
        std::exception_ptr error = machine_->error("getShareableContent");
        std::optional<SCShareableContent> content;
        if (!error) content = SCShareableContent{machine_->config.applications, machine_->config.displays};
        postAfterDelay(
            *machine_->delays.shareableContent,
            [completion = std::move(completion), content, error] { completion(content, error); });
    }

    // Setters are recorded as [name, value] pairs in call order. The stream keeps only the machine
    // and the delegate, not the filter.
    std::shared_ptr<SCStream> makeStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                                         std::weak_ptr<SCStreamDelegate> delegate) override {
        json setters = json::array();
        for (const auto& [setter, value] : configuration.setterCalls()) setters.push_back({setter, value});
        machine_->record("SCStream.initWithFilter",
                         {{"displayID", filter.display.displayID},
                          {"excludedApplications", applicationsJson(filter.excludedApplications)},
                          {"exceptingWindows", filter.exceptingWindows},
                          {"configuration", setters}});
        return std::make_shared<SimulatedStream>(machine_, std::move(delegate));
    }

    SCContentSharingPicker& sharedPicker() override { return picker_; }

private:
    std::shared_ptr<Machine> machine_;
    SimulatedPicker picker_;
};

}  // namespace

// A malformed section throws from parseConfig before any object is made.
std::unique_ptr<ScreenCaptureKit> makeSimulatedScreenCaptureKit(const simulation::Scenario& scenario) {
    auto machine =
        std::make_shared<Machine>(Machine{parseConfig(scenario.section("screenCaptureKit")),
                                          scenario.recorder(), Delays(scenario.timing())});
    return std::make_unique<SimulatedScreenCaptureKit>(std::move(machine));
}

}  // namespace norvi::helper
