/*
 * Implements the CoreAudio interface over a PulseAudio server link. Process, device and stream
 * object IDs are handed out from one counter as the snapshot reveals clients and sources, and
 * property reads are answered from a snapshot refreshed at most every 100 ms. Process taps and
 * aggregate devices are only bookkeeping until AudioDeviceStart builds a PulseCapture from the
 * aggregate's tap PIDs and microphone; that capture delivers each cycle to the registered IO
 * callback as a Core Audio buffer list. A capture whose server is lost marks its aggregate dead
 * and calls the alive listeners. mutex_ guards the object tables, and captures are stopped only
 * after it is released.
 */
#include "audio-helper/tap/platform/core_audio_pulse.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "audio-helper/core/platform/pulse_capture.h"

namespace norvi::helper {
namespace {

using pulse::PulseError;
using pulse::PulseSnapshot;

// The fixed format of every aggregate stream: packed 32-bit float at the capture rate. For 2
// channels that is 8 bytes per frame and per packet.
AudioStreamBasicDescription floatFormat(std::uint32_t channels) {
    return {
        .mSampleRate = pulse::captureSampleRate,
        .mFormatID = kAudioFormatLinearPCM,
        .mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
        .mBytesPerPacket = 4 * channels,
        .mFramesPerPacket = 1,
        .mBytesPerFrame = 4 * channels,
        .mChannelsPerFrame = channels,
        .mBitsPerChannel = 32,
        .mReserved = 0,
    };
}

// A source's sample format as a stream description.
AudioStreamBasicDescription formatOf(const pa_sample_spec& sampleFormat) {
    // Sizes come from the library's sample size. A 2-channel source with 2-byte samples gets 4
    // bytes per frame and per packet and 16 bits per channel.
    AudioStreamBasicDescription format{};
    format.mSampleRate = sampleFormat.rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mChannelsPerFrame = sampleFormat.channels;
    format.mFramesPerPacket = 1;
    const std::uint32_t bytes = static_cast<std::uint32_t>(pa_sample_size(&sampleFormat));
    format.mBytesPerFrame = bytes * sampleFormat.channels;
    format.mBytesPerPacket = format.mBytesPerFrame;
    format.mBitsPerChannel = 8 * bytes;
    switch (sampleFormat.format) {
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
            break;
        case PA_SAMPLE_U8:
            format.mFormatFlags = kAudioFormatFlagIsPacked;
            break;
        // A-law and μ-law keep the sizes computed above but get their own format IDs and no flags.
        case PA_SAMPLE_ALAW:
            format.mFormatID = fourCharCode("alaw");
            break;
        case PA_SAMPLE_ULAW:
            format.mFormatID = fourCharCode("ulaw");
            break;
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            // 24 significant bits in 32-bit containers.
            format.mFormatFlags = kAudioFormatFlagIsSignedInteger;
            format.mBitsPerChannel = 24;
            break;
        // Every format not named above is described as packed signed integer.
        default:
            format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
            break;
    }
    // Endianness is asked of the library, so each big-endian variant gets this flag on top of its
    // case's flags.
    if (pa_sample_format_is_be(sampleFormat.format) == 1)
        format.mFormatFlags |= kAudioFormatFlagIsBigEndian;
    return format;
}

// A record stream whose monitor property reads true or 1 is treated as a peak meter and does not
// count as recording.
bool isPeakMeter(const pulse::PulseStreamInfo& stream) {
    auto found = stream.properties.find("stream.monitor");
    return found != stream.properties.end() && (found->second == "true" || found->second == "1");
}

// The answer to one property read.
struct Property {
    // Status 0 means the value holds the answer; a failure leaves the value empty.
    OSStatus status = 0;
    // An object list, text handed out as a CFStringRef, or the raw bytes of a plain value.
    std::variant<std::vector<AudioObjectID>, std::string, std::vector<unsigned char>> value;

    static Property failure(OSStatus status) { return {status, {}}; }
    template <typename T>
    static Property of(const T& value) {
        // Copies the value's bytes as they are, which fits the formats, doubles and IDs stored
        // this way.
        std::vector<unsigned char> bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        return {0, std::move(bytes)};
    }
};

class PulseCoreAudio final : public CoreAudio {
  public:
    explicit PulseCoreAudio(std::shared_ptr<pulse::PulseServerLink> link)
        : link_(std::move(link)) {}

    // Captures are moved out under the lock and stopped after it is released, as in the destroy
    // and stop calls. deviceDied, which a capture calls, also takes mutex_.
    ~PulseCoreAudio() override {
        std::vector<std::unique_ptr<pulse::PulseCapture>> captures;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, ioProc] : ioProcs_) {
                if (ioProc.capture)
                    captures.push_back(std::move(ioProc.capture));
            }
        }
        for (auto& capture : captures)
            capture->stop();
    }

    // The size depends on the kind of value. An ID list is its count times 4 bytes (3 IDs give
    // 12), text is the size of one CFStringRef, and raw bytes are their own length.
    OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            std::uint32_t qualifierSize, const void* qualifier,
                                            std::uint32_t* outDataSize) override {
        std::lock_guard lock(mutex_);
        // The whole read is done just to learn its size. The snapshot cache lets a data read that
        // follows within 100 ms avoid asking the server again.
        const Property property = readProperty(object, address, qualifierSize, qualifier);
        if (property.status != 0)
            return property.status;
        if (outDataSize == nullptr)
            return kAudioHardwareIllegalOperationError;
        if (const auto* ids = std::get_if<std::vector<AudioObjectID>>(&property.value)) {
            *outDataSize = static_cast<std::uint32_t>(ids->size() * sizeof(AudioObjectID));
        } else if (std::holds_alternative<std::string>(property.value)) {
            *outDataSize = sizeof(CFStringRef);
        } else {
            *outDataSize = static_cast<std::uint32_t>(
                std::get<std::vector<unsigned char>>(property.value).size());
        }
        return 0;
    }

    OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address,
                                        std::uint32_t qualifierSize, const void* qualifier,
                                        std::uint32_t* ioDataSize, void* outData) override {
        std::lock_guard lock(mutex_);
        const Property property = readProperty(object, address, qualifierSize, qualifier);
        if (property.status != 0)
            return property.status;
        if (ioDataSize == nullptr || outData == nullptr)
            return kAudioHardwareIllegalOperationError;
        if (const auto* ids = std::get_if<std::vector<AudioObjectID>>(&property.value)) {
            // Whole entries only, never more than the caller has room for.
            const std::size_t count =
                std::min<std::size_t>(ids->size(), *ioDataSize / sizeof(AudioObjectID));
            // With room for 10 bytes and 3 IDs, count is 2 and 8 bytes are written. A short buffer
            // truncates the list instead of failing.
            std::memcpy(outData, ids->data(), count * sizeof(AudioObjectID));
            *ioDataSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
        } else if (const auto* text = std::get_if<std::string>(&property.value)) {
            if (*ioDataSize < sizeof(CFStringRef))
                return kAudioHardwareBadPropertySizeError;
            // Each read creates a new string, which the caller releases with CFRelease.
            const CFStringRef string = CFStringCreate(*text);
            std::memcpy(outData, &string, sizeof string);
            *ioDataSize = sizeof string;
        } else {
            const auto& bytes = std::get<std::vector<unsigned char>>(property.value);
            // Plain values are all or nothing: a buffer smaller than the value fails with a
            // bad-size status.
            if (*ioDataSize < bytes.size())
                return kAudioHardwareBadPropertySizeError;
            std::memcpy(outData, bytes.data(), bytes.size());
            *ioDataSize = static_cast<std::uint32_t>(bytes.size());
        }
        return 0;
    }

    OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description,
                                           AudioObjectID* outTapID) override {
        std::lock_guard lock(mutex_);
        if (outTapID == nullptr)
            return kAudioHardwareIllegalOperationError;
        if (description.muteBehavior != CATapMuteBehavior::unmuted) {
            // Muting a playback stream also silences its monitor, so a muted tap would hear
            // nothing.
            link_->note(
                "muting the tapped processes is not supported on this system; use --mute unmuted.");
            return kAudioHardwareIllegalOperationError;
        }
        // The tap requires a reachable server, but its processes are resolved from IDs already
        // handed out, not from a new snapshot.
        if (OSStatus status = reachServer(); status != 0)
            return status;
        Tap tap{.pids = {}, .exclusive = description.isExclusive, .uuid = description.uuid};
        // Maps each process object ID back to its PID. An ID this object never handed out
        // contributes nothing, so a tap can end up with no PIDs.
        for (const AudioObjectID process : description.processes) {
            for (const auto& [pid, id] : processIDs_) {
                if (id == process)
                    tap.pids.push_back(pid);
            }
        }
        *outTapID = nextID_++;
        taps_[*outTapID] = std::move(tap);
        return 0;
    }

    OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) override {
        std::lock_guard lock(mutex_);
        return taps_.erase(tap) == 1 ? 0 : kAudioHardwareBadObjectError;
    }

    OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& description,
                                                AudioObjectID* outDeviceID) override {
        std::lock_guard lock(mutex_);
        if (outDeviceID == nullptr || !description.is_object())
            return kAudioHardwareIllegalOperationError;
        // Taps and sub-devices are arrays of objects with a uid string; entries of any other shape
        // are skipped.
        const std::vector<std::string> tapUIDs = uidsOf(description, "taps");
        const std::vector<std::string> deviceUIDs = uidsOf(description, "subdevices");
        if (tapUIDs.size() > 1 || deviceUIDs.size() > 1) {
            link_->note(
                "an aggregate device takes at most one tap and one sub-device on this system.");
            return kAudioHardwareIllegalOperationError;
        }
        Aggregate aggregate;
        aggregate.name = textOf(description, "name");
        aggregate.uid = textOf(description, "uid");
        // A sub-device must be a real source, not a sink's monitor. A fresh snapshot is forced so
        // the check sees current sources rather than a cached list.
        if (!deviceUIDs.empty()) {
            const PulseSnapshot* snapshot = nullptr;
            if (OSStatus status = currentSnapshot(snapshot, true); status != 0)
                return status;
            const pulse::PulseSource* source = snapshot->sourceNamed(deviceUIDs.front());
            if (source == nullptr || source->monitorOfSink != PA_INVALID_INDEX) {
                link_->note("unknown input device " + deviceUIDs.front() + ".");
                return kAudioHardwareBadDeviceError;
            }
            aggregate.microphone =
                pulse::CaptureMicrophone{source->name, source->sampleFormat.channels};
            aggregate.formats.push_back(floatFormat(source->sampleFormat.channels));
        }
        // The tap is found by the UUID text it was created with, not by its object ID.
        if (!tapUIDs.empty()) {
            auto tap = std::find_if(taps_.begin(), taps_.end(), [&](const auto& entry) {
                return entry.second.uuid == tapUIDs.front();
            });
            if (tap == taps_.end()) {
                link_->note("unknown process tap " + tapUIDs.front() + ".");
                return kAudioHardwareBadObjectError;
            }
            aggregate.tap = tap->first;
            aggregate.formats.push_back(floatFormat(2));
        }
        // Streams get consecutive IDs in format order, microphone first, then tap, which is the
        // buffer order cycleDelivery uses. The device ID follows, so with the counter at 120, a
        // microphone-and-tap aggregate gets streams 120 and 121 and device 122.
        for (std::size_t i = 0; i < aggregate.formats.size(); ++i) {
            aggregate.streams.push_back(nextID_);
            aggregateStreams_[nextID_++] = aggregate.formats[i];
        }
        *outDeviceID = nextID_++;
        aggregates_[*outDeviceID] = std::move(aggregate);
        return 0;
    }

    OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) override {
        std::vector<std::unique_ptr<pulse::PulseCapture>> captures;
        {
            std::lock_guard lock(mutex_);
            auto found = aggregates_.find(device);
            if (found == aggregates_.end())
                return kAudioHardwareBadObjectError;
            // Destroying the device also drops every IO proc registered on it; their captures are
            // stopped once the lock is released.
            for (auto ioProc = ioProcs_.begin(); ioProc != ioProcs_.end();) {
                if (ioProc->second.device != device) {
                    ++ioProc;
                    continue;
                }
                if (ioProc->second.capture)
                    captures.push_back(std::move(ioProc->second.capture));
                ioProc = ioProcs_.erase(ioProc);
            }
            for (const AudioObjectID stream : found->second.streams)
                aggregateStreams_.erase(stream);
            aggregates_.erase(found);
        }
        for (auto& capture : captures)
            capture->stop();
        return 0;
    }

    OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                       void* clientData,
                                       AudioDeviceIOProcID* outIOProcID) override {
        std::lock_guard lock(mutex_);
        if (!aggregates_.contains(device))
            return kAudioHardwareBadDeviceError;
        if (proc == nullptr || outIOProcID == nullptr)
            return kAudioHardwareIllegalOperationError;
        // IO proc IDs have their own counter starting at 1, so the zero value never names a
        // registration.
        const std::uintptr_t id = nextIOProcID_++;
        ioProcs_[id] = IOProc{device, proc, clientData, nullptr};
        *outIOProcID = AudioDeviceIOProcID{id};
        return 0;
    }

    OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device,
                                        AudioDeviceIOProcID ioProcID) override {
        std::unique_ptr<pulse::PulseCapture> capture;
        {
            std::lock_guard lock(mutex_);
            auto found = ioProcs_.find(static_cast<std::uintptr_t>(ioProcID));
            if (found == ioProcs_.end() || found->second.device != device)
                return kAudioHardwareBadObjectError;
            capture = std::move(found->second.capture);
            ioProcs_.erase(found);
        }
        if (capture)
            capture->stop();
        return 0;
    }

    OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        std::unique_lock lock(mutex_);
        auto found = ioProcs_.find(static_cast<std::uintptr_t>(ioProcID));
        if (found == ioProcs_.end() || found->second.device != device)
            return kAudioHardwareBadObjectError;
        // Starting an IO proc that already has a capture does nothing.
        if (found->second.capture)
            return 0;
        const Aggregate& aggregate = aggregates_.at(device);
        pulse::CaptureSelection selection;
        // The capture is given the tap's PIDs and its exclusive flag, plus the aggregate's
        // microphone if there is one.
        if (aggregate.tap != kAudioObjectUnknown) {
            const Tap& tap = taps_.at(aggregate.tap);
            selection = {tap.pids, tap.exclusive};
        } else {
            selection = {{}, false};  // a tap-less aggregate monitors no playback stream
        }
        auto capture = std::make_unique<pulse::PulseCapture>(
            link_, selection, aggregate.microphone,
            cycleDelivery(device, found->second, aggregate.microphone.has_value(),
                          aggregate.tap != kAudioObjectUnknown));
        // A server that went away and did not come back stops the device for good: it is no
        // longer alive, and whoever listens to that hears it.
        capture->onServerLost([this, device](const std::string&) { deviceDied(device); });
        // Start runs while mutex_ is held, so other calls on this object wait until it returns.
        try {
            capture->start();
        } catch (const PulseError& error) {
            link_->note(error);
            // An unreachable server or a given-up wait reads as not running; any other failure is
            // unspecified. Either way the IO proc stays registered without a capture, so a later
            // start tries again.
            return error.kind() == PulseError::Kind::unreachable ||
                           error.kind() == PulseError::Kind::abandoned
                       ? kAudioHardwareNotRunningError
                       : kAudioHardwareUnspecifiedError;
        }
        found->second.capture = std::move(capture);
        return 0;
    }

    OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) override {
        std::unique_ptr<pulse::PulseCapture> capture;
        {
            std::lock_guard lock(mutex_);
            auto found = ioProcs_.find(static_cast<std::uintptr_t>(ioProcID));
            if (found == ioProcs_.end() || found->second.device != device)
                return kAudioHardwareBadObjectError;
            // Stopping keeps the IO proc registered but drops its capture. A later
            // AudioDeviceStart builds a new capture whose sample time starts again from zero.
            capture = std::move(found->second.capture);
        }
        if (capture)
            capture->stop();
        return 0;
    }

    OSStatus AudioObjectAddPropertyListener(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            AudioObjectPropertyListenerProc listener,
                                            void* clientData) override {
        {
            std::lock_guard lock(mutex_);
            if (!aggregates_.contains(object))
                return kAudioHardwareBadObjectError;
            // Only an aggregate's alive property can be listened to, since deviceDied is the only
            // change this object reports.
            if (address.mSelector != kAudioDevicePropertyDeviceIsAlive)
                return kAudioHardwareUnknownPropertyError;
        }
        if (listener == nullptr)
            return kAudioHardwareIllegalOperationError;
        // Listeners have their own lock, so deviceDied can call them without holding mutex_.
        std::lock_guard lock(listenersMutex_);
        listeners_.push_back({object, address, listener, clientData});
        return 0;
    }

    OSStatus AudioObjectRemovePropertyListener(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               AudioObjectPropertyListenerProc listener,
                                               void* clientData) override {
        // Held while listeners are called, so that none runs once this returns.
        std::lock_guard lock(listenersMutex_);
        // Entries match by object, selector, function and client data, ignoring scope and element.
        // Every matching entry is removed, so duplicate registrations go together.
        const auto removed = std::erase_if(listeners_, [&](const Listener& entry) {
            return entry.object == object && entry.address.mSelector == address.mSelector &&
                   entry.proc == listener && entry.clientData == clientData;
        });
        return removed > 0 ? 0 : kAudioHardwareBadObjectError;
    }

  private:
    // One registration as given to AudioObjectAddPropertyListener; the stored address is what the
    // listener is handed when called.
    struct Listener {
        AudioObjectID object = 0;
        AudioObjectPropertyAddress address{};
        AudioObjectPropertyListenerProc proc = nullptr;
        void* clientData = nullptr;
    };
    // PIDs resolved from the description's process objects when the tap was made; uuid is how an
    // aggregate description refers to the tap.
    struct Tap {
        std::vector<std::int32_t> pids;
        bool exclusive = true;
        std::string uuid;
    };
    // tap is kAudioObjectUnknown when the device has none. streams and formats run in parallel,
    // microphone first, and alive turns false once the capture's server is lost.
    struct Aggregate {
        std::string name;
        std::string uid;
        AudioObjectID tap = kAudioObjectUnknown;
        std::optional<pulse::CaptureMicrophone> microphone;
        std::vector<AudioObjectID> streams;
        std::vector<AudioStreamBasicDescription> formats;
        bool alive = true;
    };
    // capture is set only between a successful AudioDeviceStart and the next stop, destroy or
    // removal of the aggregate.
    struct IOProc {
        AudioObjectID device = 0;
        AudioDeviceIOProc proc = nullptr;
        void* clientData = nullptr;
        std::unique_ptr<pulse::PulseCapture> capture;
    };

    static std::vector<std::string> uidsOf(const CFDictionary& description, const char* key) {
        std::vector<std::string> uids;
        auto found = description.find(key);
        if (found == description.end() || !found->is_array())
            return uids;
        for (const auto& entry : *found) {
            if (entry.is_object() && entry.contains("uid") && entry["uid"].is_string()) {
                uids.push_back(entry["uid"].get<std::string>());
            }
        }
        return uids;
    }

    static std::string textOf(const CFDictionary& description, const char* key) {
        auto found = description.find(key);
        return found != description.end() && found->is_string() ? found->get<std::string>()
                                                                : std::string();
    }

    // One IO cycle as Core Audio hands it over: a buffer per input stream, in stream order
    // (the sub-device's, then the tap's).
    pulse::PulseCapture::Cycle cycleDelivery(AudioObjectID device, const IOProc& ioProc,
                                             bool microphone, bool tap) {
        // Shared by every call of the returned function: input holds one buffer per present
        // stream, and output holds none.
        struct State {
            AudioBufferListStorage input;
            AudioBufferListStorage output = AudioBufferListStorage::allocate(0);
            double sampleTime = 0;
        };
        // One buffer for the microphone plus one for the tap, so an aggregate with both gets 2 and
        // one with only a tap gets 1.
        auto state = std::make_shared<State>(State{AudioBufferListStorage::allocate(
            static_cast<std::uint32_t>(microphone) + static_cast<std::uint32_t>(tap))});
        state->output.list()->mNumberBuffers = 0;
        return [state, device, proc = ioProc.proc, clientData = ioProc.clientData, microphone, tap](
                   std::span<const float> tapSamples, std::span<const float> microphoneSamples) {
            auto buffers = audioBuffers(*state->input.list());
            std::size_t next = 0;
            const auto fill = [&](std::span<const float> samples, std::uint32_t channels) {
                buffers[next].mNumberChannels = channels;
                buffers[next].mDataByteSize = static_cast<std::uint32_t>(samples.size_bytes());
                // The buffers point straight into the delivered spans without copying. The const
                // is cast away only to fit the buffer list's type.
                buffers[next].mData = const_cast<float*>(samples.data());
                ++next;
            };
            // The microphone's channel count is worked back from its sample count, so twice the
            // cycle's frame count in samples gives 2 channels.
            if (microphone)
                fill(microphoneSamples, static_cast<std::uint32_t>(microphoneSamples.size() /
                                                                   pulse::captureCycleFrames));
            if (tap)
                fill(tapSamples, 2);
            // The same timestamp is passed as now, input time and output time; host time is the
            // steady clock's raw tick count.
            const AudioTimeStamp now{
                .mSampleTime = state->sampleTime,
                .mHostTime = static_cast<std::uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count()),
            };
            proc(device, &now, state->input.list(), &now, state->output.list(), &now, clientData);
            // Sample time grows by one cycle's frames per delivery, starting at zero for each new
            // capture.
            state->sampleTime += pulse::captureCycleFrames;
        };
    }

    // Called from the capture's control thread.
    void deviceDied(AudioObjectID device) {
        {
            std::lock_guard lock(mutex_);
            auto found = aggregates_.find(device);
            if (found == aggregates_.end())
                return;
            // The device is marked dead under mutex_, and the listeners are then called under
            // listenersMutex_ alone. A listener that reads the alive property, which takes mutex_,
            // therefore does not wait on this call.
            found->second.alive = false;
        }
        std::lock_guard lock(listenersMutex_);
        for (const Listener& listener : listeners_) {
            if (listener.object == device)
                listener.proc(device, 1, &listener.address, listener.clientData);
        }
    }

    OSStatus reachServer() {
        try {
            // Only whether a connection can be had matters; failing to get one reads as not
            // running.
            link_->connection();
            return 0;
        } catch (const PulseError&) {
            return kAudioHardwareNotRunningError;
        }
    }

    // A snapshot at most a tenth of a second old, so that one pass over the process list asks
    // the server once.
    OSStatus currentSnapshot(const PulseSnapshot*& snapshot, bool fresh = false) {
        const auto now = std::chrono::steady_clock::now();
        // fresh forces a new snapshot; otherwise one older than 100 ms is replaced. Reads 50 ms
        // apart share a snapshot, and reads 150 ms apart do not.
        if (fresh || !snapshot_ || now - snapshotAt_ > std::chrono::milliseconds(100)) {
            // The old snapshot is dropped before asking, so a failed refresh leaves nothing cached
            // and the next read asks again.
            snapshot_.reset();
            try {
                snapshot_ = link_->connection()->snapshot();
            } catch (const PulseError& error) {
                // Why the server cannot be reached has been noted when connecting.
                if (error.kind() != PulseError::Kind::unreachable ||
                    std::string(error.what()).starts_with("lost")) {
                    link_->note(error);
                }
                return kAudioHardwareNotRunningError;
            }
            snapshotAt_ = now;
        }
        snapshot = &*snapshot_;
        return 0;
    }

    // Returns the ID the key already has, or gives it the next ID. A PID therefore keeps the same
    // object ID for this object's whole life.
    AudioObjectID idOf(std::map<std::int32_t, AudioObjectID>& table, std::int32_t key) {
        auto [entry, added] = table.try_emplace(key, nextID_);
        if (added)
            ++nextID_;
        return entry->second;
    }

    // A new device takes two IDs in a row, the device and then its single input stream. The first
    // source seen with the counter at 100 becomes device 100 with stream 101.
    AudioObjectID deviceID(const std::string& source) {
        auto [entry, added] = deviceIDs_.try_emplace(source, nextID_);
        if (added) {
            ++nextID_;
            deviceStreams_[entry->second] = nextID_++;
        }
        return entry->second;
    }

    Property readProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                          std::uint32_t qualifierSize, const void* qualifier) {
        const AudioObjectPropertySelector selector = address.mSelector;
        // Taps, aggregates and aggregate streams are answered without the server. The system
        // object, processes, devices and device streams need a snapshot, and a failed refresh
        // fails their reads.
        if (auto tap = taps_.find(object); tap != taps_.end()) {
            if (selector == kAudioTapPropertyFormat)
                return Property::of(floatFormat(2));
            if (selector == kAudioDevicePropertyDeviceUID)
                return {0, tap->second.uuid};
            return Property::failure(kAudioHardwareUnknownPropertyError);
        }
        if (auto aggregate = aggregates_.find(object); aggregate != aggregates_.end()) {
            if (selector == kAudioDevicePropertyStreams) {
                // Streams are listed only in the input scope; any other scope gets an empty list.
                return {0, address.mScope == kAudioObjectPropertyScopeInput
                               ? aggregate->second.streams
                               : std::vector<AudioObjectID>()};
            }
            if (selector == kAudioObjectPropertyName)
                return {0, aggregate->second.name};
            if (selector == kAudioDevicePropertyDeviceUID)
                return {0, aggregate->second.uid};
            if (selector == kAudioDevicePropertyNominalSampleRate)
                return Property::of(double(pulse::captureSampleRate));
            if (selector == kAudioDevicePropertyDeviceIsAlive)
                return Property::of(std::uint32_t{aggregate->second.alive});
            return Property::failure(kAudioHardwareUnknownPropertyError);
        }
        if (auto stream = aggregateStreams_.find(object); stream != aggregateStreams_.end()) {
            if (selector == kAudioStreamPropertyVirtualFormat)
                return Property::of(stream->second);
            return Property::failure(kAudioHardwareUnknownPropertyError);
        }
        const PulseSnapshot* snapshot = nullptr;
        if (OSStatus status = currentSnapshot(snapshot); status != 0)
            return Property::failure(status);
        if (object == kAudioObjectSystemObject)
            return systemProperty(*snapshot, selector, qualifierSize, qualifier);
        // Processes and devices keep their IDs after they vanish. Reads then fail with a
        // bad-object status: for a device once the snapshot lacks its source, for a process once
        // it also has stopped running.
        for (const auto& [pid, id] : processIDs_) {
            if (id == object)
                return processProperty(*snapshot, pid, selector);
        }
        for (const auto& [name, id] : deviceIDs_) {
            if (id == object)
                return deviceProperty(*snapshot, name, address);
            // deviceID adds a device and its stream together, so every device ID has an entry here
            // and at() finds it.
            if (deviceStreams_.at(id) == object) {
                const pulse::PulseSource* source = snapshot->sourceNamed(name);
                if (source == nullptr)
                    return Property::failure(kAudioHardwareBadObjectError);
                if (selector == kAudioStreamPropertyVirtualFormat)
                    return Property::of(formatOf(source->sampleFormat));
                return Property::failure(kAudioHardwareUnknownPropertyError);
            }
        }
        return Property::failure(kAudioHardwareBadObjectError);
    }

    Property systemProperty(const PulseSnapshot& snapshot, AudioObjectPropertySelector selector,
                            std::uint32_t qualifierSize, const void* qualifier) {
        if (selector == kAudioHardwarePropertyProcessObjectList) {
            // Each client with a known PID yields that process's ID once, even when one process
            // has several clients; clients without a PID are left out.
            std::vector<AudioObjectID> ids;
            for (const pulse::PulseClient& client : snapshot.clients) {
                if (auto pid = pulse::processIDOf(client.properties)) {
                    const AudioObjectID id = idOf(processIDs_, *pid);
                    if (std::find(ids.begin(), ids.end(), id) == ids.end())
                        ids.push_back(id);
                }
            }
            return {0, std::move(ids)};
        }
        if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
            // The qualifier must be exactly one 32-bit PID.
            if (qualifier == nullptr || qualifierSize != sizeof(std::int32_t)) {
                return Property::failure(kAudioHardwareBadPropertySizeError);
            }
            std::int32_t pid = 0;
            std::memcpy(&pid, qualifier, sizeof pid);
            for (const pulse::PulseClient& client : snapshot.clients) {
                if (pulse::processIDOf(client.properties) == pid)
                    return Property::of(idOf(processIDs_, pid));
            }
            // A live process without audio has an object too, so that excluding it leaves out
            // the children that play for it.
            if (pid > 1 && pulse::processIsAlive(pid))
                return Property::of(idOf(processIDs_, pid));
            // A PID with no client that is 1 or less, or no longer running, translates to the
            // unknown object rather than an error.
            return Property::of(kAudioObjectUnknown);
        }
        if (selector == kAudioHardwarePropertyDevices) {
            std::vector<AudioObjectID> ids;
            for (const pulse::PulseSource& source : snapshot.sources) {
                // Only real sources are listed as devices; monitors of sinks are left out.
                if (source.monitorOfSink == PA_INVALID_INDEX)
                    ids.push_back(deviceID(source.name));
            }
            return {0, std::move(ids)};
        }
        if (selector == kAudioHardwarePropertyDefaultInputDevice) {
            const pulse::PulseSource* source = snapshot.sourceNamed(snapshot.defaultSource);
            // A monitor is no input device, even when the server falls back to one.
            if (source == nullptr || source->monitorOfSink != PA_INVALID_INDEX)
                return Property::of(kAudioObjectUnknown);
            return Property::of(deviceID(source->name));
        }
        return Property::failure(kAudioHardwareUnknownPropertyError);
    }

    static Property processProperty(const PulseSnapshot& snapshot, std::int32_t pid,
                                    AudioObjectPropertySelector selector) {
        std::vector<const pulse::PulseClient*> clients;
        for (const pulse::PulseClient& client : snapshot.clients) {
            if (pulse::processIDOf(client.properties) == pid)
                clients.push_back(&client);
        }
        // A process with no client that is not running is a bad object. A running process without
        // clients still answers, with an empty bundle ID and not recording.
        if (clients.empty() && !pulse::processIsAlive(pid))
            return Property::failure(kAudioHardwareBadObjectError);
        if (selector == kAudioProcessPropertyBundleID) {
            // The first client with a non-empty application ID supplies the bundle ID; if there is
            // none, the bundle ID is the empty string.
            for (const pulse::PulseClient* client : clients) {
                std::string id = pulse::applicationIDOf(client->properties);
                if (!id.empty())
                    return {0, std::move(id)};
            }
            return {0, std::string()};
        }
        if (selector == kAudioProcessPropertyIsRunningInput) {
            std::uint32_t running = 0;
            // The process counts as recording if any of its record streams is uncorked, is not a
            // peak meter and reads from a real source rather than a sink's monitor.
            for (const pulse::PulseStreamInfo& record : snapshot.recordStreams) {
                const pulse::PulseSource* source = snapshot.source(record.device);
                if (record.corked || isPeakMeter(record) || source == nullptr ||
                    source->monitorOfSink != PA_INVALID_INDEX ||
                    snapshot.processOf(record) != pid) {
                    continue;
                }
                running = 1;
            }
            return Property::of(running);
        }
        return Property::failure(kAudioHardwareUnknownPropertyError);
    }

    Property deviceProperty(const PulseSnapshot& snapshot, const std::string& name,
                            const AudioObjectPropertyAddress& address) const {
        const auto& deviceStreams = deviceStreams_;
        const auto& deviceIDs = deviceIDs_;
        const pulse::PulseSource* source = snapshot.sourceNamed(name);
        if (source == nullptr)
            return Property::failure(kAudioHardwareBadObjectError);
        switch (address.mSelector) {
            case kAudioDevicePropertyStreams:
                // The input scope lists the device's one stream; any other scope lists none.
                return {0, address.mScope == kAudioObjectPropertyScopeInput
                               ? std::vector<AudioObjectID>{deviceStreams.at(deviceIDs.at(name))}
                               : std::vector<AudioObjectID>()};
            case kAudioObjectPropertyName:
                return {0, source->description};
            case kAudioDevicePropertyDeviceUID:
                return {0, source->name};
            case kAudioDevicePropertyNominalSampleRate:
                return Property::of(double(source->sampleFormat.rate));
            default:
                return Property::failure(kAudioHardwareUnknownPropertyError);
        }
    }

    std::shared_ptr<pulse::PulseServerLink> link_;
    std::mutex mutex_;
    std::mutex listenersMutex_;
    std::vector<Listener> listeners_;
    // IDs start at 100, above the system object's 1 and the unknown object's 0.
    AudioObjectID nextID_ = 100;
    std::uintptr_t nextIOProcID_ = 1;
    std::map<std::int32_t, AudioObjectID> processIDs_;
    std::map<std::string, AudioObjectID> deviceIDs_;
    std::map<AudioObjectID, AudioObjectID> deviceStreams_;
    std::map<AudioObjectID, Tap> taps_;
    std::map<AudioObjectID, Aggregate> aggregates_;
    std::map<AudioObjectID, AudioStreamBasicDescription> aggregateStreams_;
    std::map<std::uintptr_t, IOProc> ioProcs_;
    // The cached snapshot and the time it was taken, both managed by currentSnapshot.
    std::optional<PulseSnapshot> snapshot_;
    std::chrono::steady_clock::time_point snapshotAt_;
};

}  // namespace

// The returned object holds the link for as long as the object lives.
std::shared_ptr<CoreAudio> makePulseCoreAudio(std::shared_ptr<pulse::PulseServerLink> link) {
    return std::make_shared<PulseCoreAudio>(std::move(link));
}

}  // namespace norvi::helper
