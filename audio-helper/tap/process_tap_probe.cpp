/*
 * Builds a system-wide process tap that leaves out this helper, its parent and the chosen
 * processes, wraps it (and optionally a microphone) in a private aggregate device, and streams
 * every IO cycle to the writer. start() goes in a fixed order: tap, tap format, microphone,
 * aggregate, mix formats, IOProc, a start bounded by a time limit, then a listener for the device
 * dying. Both callbacks get only a CallbackGate and reach the probe through its lock and pointer.
 * stop() clears that pointer before releasing anything, and keeps the gate alive for good when the
 * device might still call it. stop() also copes with a start that got only partway.
 */
#include "audio-helper/tap/process_tap_probe.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "audio-helper/core/audio_format_description.h"
#include "audio-helper/core/helper_error.h"
#include "audio-helper/core/termination_signal.h"
#include "audio-helper/tap/audio_object_properties.h"
#include "audio-helper/tap/platform/uuid_text.h"
#include "support/number_text.h"

namespace norvi::helper {
namespace {

constexpr char tapName[] = "Norvi Process Tap Probe";
constexpr char aggregateName[] = "Norvi Process Tap Aggregate";
constexpr char aggregateUIDPrefix[] = "com.norvi.audio-helper.tap.";
// Longer limits than this (about 31 years), and infinite ones, mean waiting without a limit.
constexpr double longestStartLimitSeconds = 1e9;
// Used both to register and remove the alive listener and to re-read the flag when it fires.
constexpr AudioObjectPropertyAddress deviceIsAlive{kAudioDevicePropertyDeviceIsAlive,
                                                   kAudioObjectPropertyScopeGlobal,
                                                   kAudioObjectPropertyElementMain};

// Reads a whole AudioStreamBasicDescription from the global scope and main element; a failing
// status throws, naming the selector's read operation.
AudioStreamBasicDescription readFormat(CoreAudio& coreAudio, AudioObjectID object,
                                       AudioObjectPropertySelector selector) {
    AudioStreamBasicDescription format{};
    std::uint32_t size = sizeof format;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    checkOSStatus(coreAudio.AudioObjectGetPropertyData(object, address, 0, nullptr, &size, &format),
                  propertyReadOperation(selector));
    return format;
}

}  // namespace

// Translates this process, its parent and options.excludedPids into process objects, then adds
// objects whose bundle ID is in options.excludedBundleIDs; `seen` keeps first-found order and
// drops repeats, so a parent pid also listed in excludedPids appears once.
std::vector<AudioObjectID> excludedGlobalTapProcessIDs(CoreAudio& coreAudio,
                                                       const CommandOptions& options) {
    std::vector<AudioObjectID> excluded;
    std::unordered_set<AudioObjectID> seen;
    auto appendExcludedProcessID = [&](AudioObjectID process) {
        if (seen.insert(process).second) {
            excluded.push_back(process);
        }
    };
    std::vector<std::int32_t> candidates = {static_cast<std::int32_t>(getpid()),
                                            static_cast<std::int32_t>(getppid())};
    candidates.insert(candidates.end(), options.excludedPids.begin(), options.excludedPids.end());
    const AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslatePIDToProcessObject,
                                               kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
    for (const std::int32_t pid : candidates) {
        // Skips 0, 1 and negative pids, so a parent pid of 1 is never translated or excluded.
        if (pid < 2) {
            continue;
        }
        AudioObjectID process = kAudioObjectUnknown;
        std::uint32_t size = sizeof process;
        // The pid is the qualifier; a failing translation or an unknown object just leaves that
        // pid out, it is not an error.
        if (coreAudio.AudioObjectGetPropertyData(kAudioObjectSystemObject, translate, sizeof pid,
                                                 &pid, &size, &process) != 0 ||
            process == kAudioObjectUnknown) {
            continue;
        }
        appendExcludedProcessID(process);
    }
    // Without bundle IDs the process list is never read.
    if (options.excludedBundleIDs.empty()) {
        return excluded;
    }
    std::vector<AudioObjectID> processes;
    try {
        processes = audioObjectIDArray(coreAudio, kAudioObjectSystemObject,
                                       kAudioHardwarePropertyProcessObjectList,
                                       kAudioObjectPropertyScopeGlobal);
    } catch (const HelperError&) {
        // An unreadable list excludes nothing more.
    }
    for (const AudioObjectID process : processes) {
        std::string bundleID;
        // A process whose bundle ID cannot be read is skipped rather than failing the whole
        // exclusion.
        try {
            bundleID = audioObjectCFString(coreAudio, process, kAudioProcessPropertyBundleID,
                                           kAudioObjectPropertyScopeGlobal);
        } catch (const HelperError&) {
            continue;
        }
        // Bundle IDs match only as exact, case-sensitive strings.
        if (std::find(options.excludedBundleIDs.begin(), options.excludedBundleIDs.end(),
                      bundleID) != options.excludedBundleIDs.end()) {
            appendExcludedProcessID(process);
        }
    }
    return excluded;
}

// The tap is listed by its UUID with drift compensation and is not started on its own; each call
// draws a new UUID, so each aggregate gets a distinct uid. With a microphone, it becomes both the
// clock master and the only subdevice; without one, the aggregate holds just the tap.
CFDictionary aggregateDeviceDescription(const std::string& tapUUID,
                                        const std::optional<InputDevice>& microphone) {
    CFDictionary description = CFDictionary::object();
    description["private"] = true;
    description["name"] = aggregateName;
    description["tapautostart"] = false;
    description["taps"] = CFDictionary::array({CFDictionary{{"drift", true}, {"uid", tapUUID}}});
    description["uid"] = aggregateUIDPrefix + makeUUIDText();
    if (microphone) {
        description["master"] = microphone->uid;
        description["subdevices"] = CFDictionary::array({CFDictionary{{"uid", microphone->uid}}});
    }
    return description;
}

ProcessTapProbe::ProcessTapProbe(std::shared_ptr<CoreAudio> coreAudio,
                                 std::shared_ptr<PcmJsonLineWriter> streamWriter)
    : coreAudio_(std::move(coreAudio)), streamWriter_(std::move(streamWriter)) {}

void ProcessTapProbe::start(const CommandOptions& options) {
    CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses(
        excludedGlobalTapProcessIDs(*coreAudio_, options));
    description.name = tapName;
    description.isPrivate = true;
    description.muteBehavior = options.muteBehavior;
    AudioObjectID tap = kAudioObjectUnknown;
    const OSStatus tapStatus = coreAudio_->AudioHardwareCreateProcessTap(description, &tap);
    // Stored before the status check so that stop() can release whatever object the call handed
    // back even when the check throws.
    tapObjectID_ = tap;
    checkOSStatus(tapStatus, "AudioHardwareCreateProcessTap");
    // The UUID is read from the description after creation and is what ties the aggregate to this
    // tap.
    const std::string tapUUID = description.uuid;

    // The writer's start record carries the tap format and is written before any microphone
    // diagnostics.
    tapFormat_ = readFormat(*coreAudio_, tapObjectID_, kAudioTapPropertyFormat);
    if (streamWriter_) {
        streamWriter_->writeStarted(tapFormat_);
    }

    std::optional<InputDevice> microphone;
    if (options.microphone) {
        microphone = resolveInputDevice(*coreAudio_, *options.microphone);
        if (streamWriter_) {
            streamWriter_->writeDiagnostic("microphone_selected",
                                           PcmJsonLineWriter::Details{{"name", microphone->name}});
        }
    }

    AudioObjectID device = kAudioObjectUnknown;
    const OSStatus deviceStatus = coreAudio_->AudioHardwareCreateAggregateDevice(
        aggregateDeviceDescription(tapUUID, microphone), &device);
    // Stored before the check for the same reason as the tap ID.
    aggregateDeviceID_ = device;
    checkOSStatus(deviceStatus, "AudioHardwareCreateAggregateDevice");

    // Only a microphone sets mixSampleRate_, which recordInput uses to choose mixing over raw tap
    // buffers.
    if (microphone) {
        readMixFormat();
    }

    // The gate, not the probe, is the client data for both callbacks, so it can outlive the probe
    // when stop() must leave it behind.
    gate_ = std::make_shared<CallbackGate>();
    gate_->probe = this;
    AudioDeviceIOProcID ioProcID{};
    checkOSStatus(coreAudio_->AudioDeviceCreateIOProcID(aggregateDeviceID_,
                                                        &ProcessTapProbe::processTapIOProc,
                                                        gate_.get(), &ioProcID),
                  "AudioDeviceCreateIOProcID");
    // A success status with an empty ID is still treated as a failure, since stop() could not stop
    // or destroy such an IOProc.
    if (ioProcID == AudioDeviceIOProcID{}) {
        throw HelperError("AudioDeviceCreateIOProcID did not return an IOProc ID.");
    }
    // Set before the start so the timeout path's stop() stops and destroys this IOProc.
    ioProcID_ = ioProcID;
    startAudioDevice(ioProcID, options.startTimeoutSeconds);
    // A device that stops by itself ends the stream; a platform that cannot tell just never does.
    listeningToDevice_ = coreAudio_->AudioObjectAddPropertyListener(
                             aggregateDeviceID_, deviceIsAlive, &ProcessTapProbe::deviceAliveListener,
                             gate_.get()) == kAudioHardwareNoError;
}

asio::awaitable<void> ProcessTapProbe::waitUntilDeviceStops() {
    co_await deviceStopped_.wait();
}

// Runs under the gate's lock and does nothing once stop() has cleared the probe; the flag is read
// again, and only a successful read of zero ends the stream, so a failed read is ignored.
OSStatus ProcessTapProbe::deviceAliveListener(AudioObjectID device, std::uint32_t,
                                              const AudioObjectPropertyAddress*, void* clientData) {
    auto* gate = static_cast<CallbackGate*>(clientData);
    std::lock_guard hold(gate->lock);
    ProcessTapProbe* probe = gate->probe;
    if (probe == nullptr)
        return kAudioHardwareNoError;
    std::uint32_t alive = 1;
    std::uint32_t size = sizeof alive;
    if (probe->coreAudio_->AudioObjectGetPropertyData(device, deviceIsAlive, 0, nullptr, &size,
                                                      &alive) == kAudioHardwareNoError &&
        alive == 0) {
        probe->deviceStopped_.resume(true);
    }
    return kAudioHardwareNoError;
}

// A missing rate reads as 0.0, and the negated test also rejects NaN. The formats are the virtual
// formats of the aggregate's input streams, in the order the device lists them.
void ProcessTapProbe::readMixFormat() {
    const double sampleRate =
        audioObjectValue(*coreAudio_, aggregateDeviceID_, kAudioDevicePropertyNominalSampleRate,
                         kAudioObjectPropertyScopeGlobal, 0.0);
    if (!(sampleRate > 0)) {
        throw HelperError("The microphone aggregate reported no sample rate.");
    }
    std::vector<AudioStreamBasicDescription> formats;
    for (const AudioObjectID stream :
         audioObjectIDArray(*coreAudio_, aggregateDeviceID_, kAudioDevicePropertyStreams,
                            kAudioObjectPropertyScopeInput)) {
        formats.push_back(readFormat(*coreAudio_, stream, kAudioStreamPropertyVirtualFormat));
    }
    mixStreamFormats_ = std::move(formats);
    mixSampleRate_ = sampleRate;
    if (streamWriter_) {
        std::string streams;
        for (const AudioStreamBasicDescription& format : mixStreamFormats_) {
            // Joins descriptions with " | ": two streams give "A | B", one gives just "A".
            streams += (streams.empty() ? "" : " | ") + describeAudioFormat(format);
        }
        streamWriter_->writeDiagnostic(
            "microphone_mix_format",
            PcmJsonLineWriter::Details{{"sampleRate", plainDecimalText(sampleRate)},
                                       {"streams", streams}});
    }
}

void ProcessTapProbe::startAudioDevice(AudioDeviceIOProcID ioProcID, double timeoutSeconds) {
    // The start runs on its own thread, which may never come back; only this cell is shared. Its
    // eventfd says that the start returned, so that the wait can also end on a termination signal.
    struct Outcome {
        Outcome() : returnedFd(::eventfd(0, EFD_CLOEXEC)) {}
        ~Outcome() { ::close(returnedFd); }
        Outcome(const Outcome&) = delete;
        Outcome& operator=(const Outcome&) = delete;
        const int returnedFd;
        std::atomic<OSStatus> status{kAudioHardwareUnspecifiedError};
        // A start given up before its thread called the device is never made: the device is
        // released right after, and a start must not come after that.
        std::mutex lock;
        std::condition_variable decided;
        bool givenUp = false;
        std::optional<bool> calling;
    };
    // Shared so that the cell lives as long as either this function or the detached thread needs
    // it.
    auto outcome = std::make_shared<Outcome>();
    if (outcome->returnedFd < 0) {
        throw HelperError("AudioDeviceStart could not be awaited: " + std::string(std::strerror(errno)));
    }
    // The thread holds its own reference to coreAudio_, so the interface stays alive even if the
    // probe is gone when a late start returns.
    std::thread([coreAudio = coreAudio_, device = aggregateDeviceID_, ioProcID, outcome] {
        {
            std::lock_guard guard(outcome->lock);
            // Decided under the lock, so giveUp() and the thread agree on whether the device is
            // called.
            outcome->calling = !outcome->givenUp;
        }
        outcome->decided.notify_all();
        if (!*outcome->calling) {
            return;
        }
        // The status is stored before the eventfd is written, so a wait that ends with `ready`
        // always finds it.
        outcome->status.store(coreAudio->AudioDeviceStart(device, ioProcID));
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(outcome->returnedFd, &one, sizeof one);
    }).detach();
    // After giveUp() returns, either the thread will never call the device or it is already inside
    // AudioDeviceStart.
    const auto giveUp = [&outcome] {
        // Waits only until the thread has run far enough to see the decision.
        std::unique_lock guard(outcome->lock);
        outcome->givenUp = true;
        outcome->decided.wait(guard, [&outcome] { return outcome->calling.has_value(); });
    };

    // Any limit above the bound, infinity included, means no limit; NaN also fails the comparison
    // and waits without one. For example, 2.5 becomes 2,500,000,000 ns.
    const std::optional<std::chrono::nanoseconds> limit =
        timeoutSeconds <= longestStartLimitSeconds
            ? std::optional(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::duration<double>(timeoutSeconds)))
            : std::nullopt;
    // The reader of the records going away ends the wait as a signal does: the stream
    // command then stops in order and reports the lost output.
    const auto outputLost = [writer = streamWriter_] { return writer && writer->outputGone(); };
    switch (waitForDescriptorOrTerminationSignal(outcome->returnedFd, limit, outputLost)) {
        case BlockingWaitEnd::ready:
            // A start that returned in time still throws if its status is a failure.
            checkOSStatus(outcome->status.load(), "AudioDeviceStart");
            return;
        // A signal or a lost reader gives up and throws StartGivenUp, leaving the release of what
        // start() built to whoever handles it.
        case BlockingWaitEnd::terminationSignal:
        case BlockingWaitEnd::abandoned:
            giveUp();
            throw StartGivenUp();
        case BlockingWaitEnd::timeLimit:
            break;
    }
    // On the time limit the objects are released here, even while the thread may still be inside
    // AudioDeviceStart.
    giveUp();
    stop();
    throw HelperError(
        "AudioDeviceStart did not return within " + plainDecimalText(timeoutSeconds) +
        "s. The tap aggregate may be waiting for active audio or may need a different read path.");
}

// Always returns 0; a cycle with no input buffer list is dropped before taking the lock.
OSStatus ProcessTapProbe::processTapIOProc(AudioObjectID, const AudioTimeStamp*,
                                           const AudioBufferList* input, const AudioTimeStamp*,
                                           AudioBufferList*, const AudioTimeStamp*,
                                           void* clientData) {
    // Held only for a cycle, or by stop() for as long as it takes to close the gate.
    auto* gate = static_cast<CallbackGate*>(clientData);
    if (gate == nullptr || input == nullptr)
        return 0;
    std::lock_guard hold(gate->lock);
    // Reaches the probe only while stop() has not yet cleared it.
    if (gate->probe != nullptr)
        gate->probe->recordInput(*input);
    return 0;
}

// Without a microphone the tap's buffers go out as they are, in the tap format; with one, the
// aggregate's input streams are mixed to mono at the mix sample rate, and an empty mix writes
// nothing.
void ProcessTapProbe::recordInput(const AudioBufferList& input) {
    if (!mixSampleRate_) {
        if (streamWriter_) {
            streamWriter_->recordBufferList(&input, tapFormat_);
        }
        return;
    }
    const std::span<const float> mixed = mixer_.mix(input, mixStreamFormats_);
    if (!mixed.empty() && streamWriter_) {
        streamWriter_->recordMonoSamples(mixed, *mixSampleRate_);
    }
}

// When the device may still call, the gate is moved into a list that is never freed, so a late
// callback's client data stays valid; otherwise this releases the probe's reference.
void ProcessTapProbe::closeGate(bool deviceMayStillCall) {
    if (!gate_)
        return;
    if (deviceMayStillCall) {
        static std::mutex keptLock;
        // Never destroyed, so not even the end of the program frees a gate under a callback.
        static auto* kept = new std::vector<std::shared_ptr<CallbackGate>>;
        std::lock_guard hold(keptLock);
        kept->push_back(std::move(gate_));
    }
    gate_.reset();
}

// Each step resets its own field, so calling stop() again repeats nothing. Any failing remove,
// stop or destroy marks that the device may still call into the gate.
void ProcessTapProbe::stop() {
    bool deviceMayStillCall = false;
    if (listeningToDevice_) {
        deviceMayStillCall |= coreAudio_->AudioObjectRemovePropertyListener(
                                  aggregateDeviceID_, deviceIsAlive,
                                  &ProcessTapProbe::deviceAliveListener,
                                  gate_.get()) != kAudioHardwareNoError;
        listeningToDevice_ = false;
    }
    // Every cycle the device delivers until its stop returns is recorded: nothing is lost at
    // the end of the stream.
    if (ioProcID_ && aggregateDeviceID_ != kAudioObjectUnknown) {
        deviceMayStillCall |=
            coreAudio_->AudioDeviceStop(aggregateDeviceID_, *ioProcID_) != kAudioHardwareNoError;
    }
    // From here on no callback reaches the probe or the writer, whatever the calls return
    // (their statuses are otherwise not used).
    if (gate_) {
        // Taking the lock waits for a running cycle or listener to finish before the probe is cut
        // off.
        std::lock_guard hold(gate_->lock);
        gate_->probe = nullptr;
    }
    if (ioProcID_ && aggregateDeviceID_ != kAudioObjectUnknown) {
        // Destroying the IOProc comes after the probe is cut off, so a failure here still leaves
        // no path from a callback to the probe.
        deviceMayStillCall |= coreAudio_->AudioDeviceDestroyIOProcID(
                                  aggregateDeviceID_, *ioProcID_) != kAudioHardwareNoError;
        ioProcID_.reset();
    }
    closeGate(deviceMayStillCall);
    // The aggregate, which lists the tap by its UUID, is destroyed before the tap; the statuses of
    // both destroy calls are not checked.
    if (aggregateDeviceID_ != kAudioObjectUnknown) {
        coreAudio_->AudioHardwareDestroyAggregateDevice(aggregateDeviceID_);
        aggregateDeviceID_ = kAudioObjectUnknown;
    }
    if (tapObjectID_ != kAudioObjectUnknown) {
        coreAudio_->AudioHardwareDestroyProcessTap(tapObjectID_);
        tapObjectID_ = kAudioObjectUnknown;
    }
}

}  // namespace norvi::helper
