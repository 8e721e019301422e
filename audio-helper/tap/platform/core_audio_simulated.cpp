/*
 * Simulates the Core Audio calls for process taps, aggregate devices and IO callbacks, driven by a
 * scenario. The anonymous-namespace readers turn the scenario's "coreAudio" JSON section into a
 * SimulatedCoreAudioConfig and throw ScenarioError on unknown keys or out-of-range values.
 * SimulatedCoreAudio builds a table of numbered objects from that config: processes, devices and
 * their streams, and later taps and aggregate devices. Property calls apply scenario or per-object
 * status overrides first and otherwise answer through readProperty; every entry point logs its
 * call and outcome to the CallRecorder. Starting an IO callback spawns an IORun thread that fills
 * input buffers from each stream's signal and calls the callback once per cycle. mutex_ guards the
 * object table and registrations, each run has its own mutex, and runs are detached under mutex_
 * but joined only after it is released.
 */
#include "audio-helper/tap/platform/core_audio_simulated.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>

#include "audio-helper/core/audio_format_description.h"
#include "audio-helper/core/platform/simulated_pacing.h"

namespace norvi::helper {

using simulation::ScenarioError;

namespace {

// Wraps a key path in double quotes so that error messages show it as it is written in the
// scenario.
std::string quotedKey(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Builds interleaved, packed 32-bit float linear PCM with 4 bytes per channel; floatFormat(48000,
// 2), for example, gives 8 bytes per frame and per packet, one frame per packet.
AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels) {
    return {
        .mSampleRate = rate,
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

// ---- Reading the scenario section ----

std::uint32_t codeFromText(const std::string& text, const std::string& where) {
    // Length is counted in bytes, so a character that takes several UTF-8 bytes counts that many
    // towards the four.
    if (text.size() != 4) {
        throw ScenarioError(quotedKey(where) + " must be a four-character code, such as \"lpcm\".");
    }
    // Packs the code big-endian: the first character lands in bits 24 to 31 and the last in bits 0
    // to 7.
    return (std::uint32_t(std::uint8_t(text[0])) << 24) |
           (std::uint32_t(std::uint8_t(text[1])) << 16) |
           (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

// A status as a number (signed, or the unsigned form of a four-character code) or as its
// four-character code.
OSStatus statusValue(const nlohmann::json& value, const std::string& where) {
    // A string is read as a four-character code, and its error message comes from codeFromText
    // with this same path.
    if (value.is_string()) {
        return static_cast<OSStatus>(codeFromText(value.get<std::string>(), where));
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // The range covers both signed statuses and the unsigned value of a code. -1 passes
        // through unchanged, and 4294967295 also becomes -1, because the conversion to OSStatus
        // wraps modulo 2^32.
        if (number >= INT32_MIN && number <= static_cast<std::int64_t>(UINT32_MAX)) {
            return static_cast<OSStatus>(static_cast<std::uint32_t>(number));
        }
    }
    // Reached for floats, booleans, objects, arrays and integers outside the range above.
    throw ScenarioError(quotedKey(where) + " must be a 32-bit status or a four-character code.");
}

// Hands the fallback and the bounds 0 to maximum to simulation::integerValue and narrows the
// result; maximum never exceeds UINT32_MAX, so a value inside the bounds keeps its exact value.
std::uint32_t unsignedValue(const nlohmann::json& object, std::string_view key,
                            std::uint32_t fallback, std::uint32_t maximum,
                            const std::string& where) {
    return static_cast<std::uint32_t>(
        simulation::integerValue(object, key, fallback, 0, maximum, where));
}

// The ranges of a format: generous for any real device, and bounded so that the buffer of a
// stream in an IO cycle (frames x channels x bytes per sample) can always be made.
constexpr std::uint32_t mostChannels = 64;
// 64 channels times 8 bytes, the widest sample in sampleSizes, gives 512 bytes per frame.
constexpr std::uint32_t mostBytesPerFrame = mostChannels * 8;
// 1 << 20 is 1048576 frames per packet.
constexpr std::uint32_t mostFramesPerPacket = 1 << 20;
// The only values bitsPerChannel may take.
constexpr std::int64_t sampleSizes[] = {8, 16, 24, 32, 64};
// The largest WAV file a signal plays: about 23 minutes of 48 kHz stereo 32-bit float.
constexpr std::size_t maximumWavBytes = std::size_t{256} << 20;

// Starts from the format passed in, so each key that is absent keeps that field's value and each
// key that is present overrides only its own field. The fields are read independently of one
// another.
AudioStreamBasicDescription formatValue(const nlohmann::json& object,
                                        AudioStreamBasicDescription format,
                                        const std::string& where) {
    simulation::requireKnownKeys(
        object,
        {"sampleRate", "formatID", "formatFlags", "bytesPerPacket", "framesPerPacket",
         "bytesPerFrame", "channelsPerFrame", "bitsPerChannel"},
        where);
    // 0 is a device that reports no rate.
    format.mSampleRate = simulation::numberValue(object, "sampleRate", format.mSampleRate, 0,
                                                 simulation::highestScenarioRate, where, "Hz");
    // The key may hold a four-character code such as "lpcm" or a plain integer; because the key is
    // present, the fallback of 0 passed in the integer branch is never used.
    if (auto found = object.find("formatID"); found != object.end()) {
        format.mFormatID = found->is_string()
                               ? codeFromText(found->get<std::string>(), where + ".formatID")
                               : unsignedValue(object, "formatID", 0, UINT32_MAX, where);
    }
    format.mFormatFlags =
        unsignedValue(object, "formatFlags", format.mFormatFlags, UINT32_MAX, where);
    format.mBytesPerPacket =
        unsignedValue(object, "bytesPerPacket", format.mBytesPerPacket, mostBytesPerFrame, where);
    format.mFramesPerPacket =
        unsignedValue(object, "framesPerPacket", format.mFramesPerPacket, mostFramesPerPacket, where);
    format.mBytesPerFrame =
        unsignedValue(object, "bytesPerFrame", format.mBytesPerFrame, mostBytesPerFrame, where);
    // The lower bound of 1 means every stream read here has at least one channel.
    format.mChannelsPerFrame = static_cast<std::uint32_t>(simulation::integerValue(
        object, "channelsPerFrame", format.mChannelsPerFrame, 1, mostChannels, where));
    if (auto found = object.find("bitsPerChannel"); found != object.end()) {
        // A number too large for 64 signed bits reads as a negative one: refused all the same.
        if (!found->is_number_integer() ||
            std::find(std::begin(sampleSizes), std::end(sampleSizes),
                      found->get<std::int64_t>()) == std::end(sampleSizes)) {
            throw ScenarioError(quotedKey(where + ".bitsPerChannel") +
                                " must be 8, 16, 24, 32 or 64.");
        }
        // The value has just been matched against sampleSizes, so it converts to uint32_t
        // unchanged.
        format.mBitsPerChannel = found->get<std::uint32_t>();
    }
    return format;
}

// Builds an unsigned value from size bytes starting at at, least significant byte first; for
// example, the bytes 0x10 0x00 with size 2 give 16. The caller must keep at + size within bytes,
// and size must not exceed 4.
std::uint32_t littleEndian(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | std::uint8_t(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// A RIFF WAVE file of 16-bit integer or 32-bit float PCM, any number of channels.
void loadWav(SimulatedSignal& signal, const std::string& path, const std::string& where) {
    // Always throws, so nothing after a call to fail runs.
    auto fail = [&](const std::string& why) {
        throw ScenarioError(quotedKey(where) + ": the WAV file " + quotedKey(path) + " " + why);
    };
    std::string bytes;
    // A directory gets its own message; any other error number is turned into text by strerror.
    if (const int error = simulation::readFileAtMost(path, maximumWavBytes, bytes); error != 0) {
        fail(error == EISDIR ? std::string("is a directory.")
                             : std::string("cannot be read: ") + std::strerror(error) + ".");
    }
    // 256 << 20 is 268435456 bytes; anything longer that came back from the read is refused.
    if (bytes.size() > maximumWavBytes)
        fail("is larger than " + std::to_string(maximumWavBytes) + " bytes.");
    // The size test runs first so that both compares stay inside the string. The 4-byte RIFF size
    // at offset 4 is never read, and chunks begin at offset 12.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        fail("is not a RIFF WAVE file.");
    }
    std::uint32_t formatTag = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits = 0;
    std::size_t at = 12;
    // Each chunk needs an 8-byte header: a 4-byte id and a 4-byte little-endian size. Fewer
    // trailing bytes end the loop, and the file then fails with "has no data chunk".
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const std::size_t size = littleEndian(bytes, at + 4, 4);
        const std::size_t body = at + 8;
        // Written as a subtraction rather than body + size > bytes.size(), so the test cannot
        // overflow; the loop condition guarantees body <= bytes.size().
        if (size > bytes.size() - body)
            fail("has a truncated chunk.");
        // An fmt chunk shorter than 16 bytes is skipped, and a later fmt chunk overwrites an
        // earlier one. The format tag, channel count and bits per sample sit at offsets 0, 2 and
        // 14 of the body.
        if (id == "fmt " && size >= 16) {
            formatTag = littleEndian(bytes, body, 2);
            channels = littleEndian(bytes, body + 2, 2);
            bits = littleEndian(bytes, body + 14, 2);
            // When the tag is 0xFFFE and the chunk is at least 26 bytes long, the tag is taken
            // from offset 24 of the body instead.
            if (formatTag == 0xFFFE && size >= 26)
                formatTag = littleEndian(bytes, body + 24, 2);
        } else if (id == "data") {
            // Uses whatever fmt chunk came before this one. A data chunk that precedes every fmt
            // chunk sees 0 channels and fails.
            const bool isFloat = formatTag == 3 && bits == 32;
            const bool isInt16 = formatTag == 1 && bits == 16;
            if (channels == 0 || (!isFloat && !isInt16))
                fail("is not 16-bit integer or 32-bit float PCM.");
            const std::size_t sampleBytes = bits / 8;
            // Rounds down to whole frames. For example, a 10-byte chunk of 16-bit stereo gives 10
            // / 2 = 5 samples, 5 / 2 = 2 frames, and so 4 samples; the final half frame is
            // dropped.
            const std::size_t count = size / sampleBytes / channels * channels;
            signal.samples.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t offset = body + i * sampleBytes;
                if (isFloat) {
                    // Copies the four bytes as they lie in the file straight into the float, so
                    // they are taken in the host's byte order.
                    std::memcpy(&signal.samples[i], bytes.data() + offset, 4);
                } else {
                    const auto value = static_cast<std::int16_t>(littleEndian(bytes, offset, 2));
                    // Dividing by 32767 maps 32767 to exactly 1.0, and maps -32768 slightly below
                    // -1.0.
                    signal.samples[i] = static_cast<float>(value) / 32767.0f;
                }
            }
            signal.channels = channels;
            // Stops at the first data chunk, so any chunks after it are never read.
            return;
        }
        // Chunks are padded to an even length. A 5-byte chunk, for example, is followed by the
        // next header 6 bytes after its body starts.
        at = body + size + (size & 1);
    }
    fail("has no data chunk.");
}

// Reads a signal description whose kind defaults to "silence". Frequency, amplitude and loop are
// read and range-checked for every kind, even one that does not use them. Only "wav" reads path,
// and it loads the file at once, so a bad file fails while the scenario is being read.
SimulatedSignal signalValue(const nlohmann::json& object, const std::string& where) {
    simulation::requireKnownKeys(object, {"signal", "frequency", "amplitude", "path", "loop"},
                                 where);
    SimulatedSignal signal;
    // The kind name is only checked after the numeric keys, so an invalid frequency is reported
    // before an unknown kind.
    const std::string kind = simulation::stringValue(object, "signal", "silence", where);
    signal.frequency = simulation::numberValue(object, "frequency", signal.frequency, 0,
                                               simulation::highestScenarioRate, where, "Hz");
    signal.amplitude = simulation::numberValue(object, "amplitude", signal.amplitude, 0,
                                               simulation::loudestScenarioAmplitude, where);
    signal.loop = simulation::boolValue(object, "loop", false, where);
    if (kind == "silence") {
        signal.kind = SimulatedSignal::Kind::silence;
    } else if (kind == "sine") {
        signal.kind = SimulatedSignal::Kind::sine;
    } else if (kind == "wav") {
        signal.kind = SimulatedSignal::Kind::wav;
        loadWav(signal, simulation::stringValue(object, "path", "", where), where + ".path");
    } else {
        throw ScenarioError(quotedKey(where + ".signal") +
                            " must be \"silence\", \"sine\" or \"wav\".");
    }
    return signal;
}

// Each key must be a four-character selector code and each value a status; the map's keys are the
// packed codes.
std::map<AudioObjectPropertySelector, OSStatus> selectorStatuses(const nlohmann::json& object,
                                                                 const std::string& where) {
    simulation::requireObject(object, where);
    std::map<AudioObjectPropertySelector, OSStatus> statuses;
    for (const auto& [selector, status] : object.items()) {
        statuses[codeFromText(selector, where + "." + selector)] =
            statusValue(status, where + "." + selector);
    }
    return statuses;
}

// Gives three outcomes: an absent key gives the fallback, a JSON null gives nullopt, and anything
// else must be a string. With the fallback std::string(), "name": null and a missing name
// therefore differ: the first yields no string at all, the second an empty one.
std::optional<std::string> nullableString(const nlohmann::json& object, std::string_view key,
                                          std::optional<std::string> fallback,
                                          const std::string& where) {
    auto found = object.find(key);
    if (found == object.end())
        return fallback;
    if (found->is_null())
        return std::nullopt;
    return simulation::stringValue(object, key, "", where);
}

// [from, until) in seconds after the start, each within a day; either end may be null.
void intervalValue(const nlohmann::json& object, std::string_view key, std::optional<double>& from,
                   std::optional<double>& until, const std::string& where) {
    // An absent key leaves from and until untouched, and so does a null end.
    auto found = object.find(key);
    if (found == object.end())
        return;
    const std::string name = where + "." + std::string(key);
    const auto isEnd = [](const nlohmann::json& end) {
        return end.is_null() || (end.is_number() && end.get<double>() >= 0 &&
                                 end.get<double>() <= simulation::longestScenarioSeconds);
    };
    if (!found->is_array() || found->size() != 2 || !isEnd((*found)[0]) || !isEnd((*found)[1])) {
        throw ScenarioError(quotedKey(name) +
                            " must be [from, until] in seconds between 0 and 86400 (either may "
                            "be null).");
    }
    if ((*found)[0].is_number())
        from = (*found)[0].get<double>();
    if ((*found)[1].is_number())
        until = (*found)[1].get<double>();
}

// The pid must be given explicitly, because integerValue would otherwise fall back to 0.
// runningInputBetween forces runningInput on even when "runningInput": false is also given;
// {"pid": 5, "runningInput": false, "runningInputBetween": [1, 2]} therefore runs input from 1 s
// until 2 s.
SimulatedProcess processValue(const nlohmann::json& object, const std::string& where) {
    simulation::requireKnownKeys(
        object,
        {"pid", "bundleID", "runningInput", "runningInputBetween", "listedBetween", "statuses"},
        where);
    if (object.find("pid") == object.end())
        throw ScenarioError(quotedKey(where + ".pid") + " is required.");
    SimulatedProcess process;
    process.pid = static_cast<std::int32_t>(
        simulation::integerValue(object, "pid", 0, INT32_MIN, INT32_MAX, where));
    // Defaults to an empty string rather than null.
    process.bundleID = nullableString(object, "bundleID", std::string(), where);
    process.runningInput = simulation::boolValue(object, "runningInput", false, where);
    intervalValue(object, "runningInputBetween", process.runningInputFrom,
                  process.runningInputUntil, where);
    if (object.contains("runningInputBetween"))
        process.runningInput = true;
    intervalValue(object, "listedBetween", process.listedFrom, process.listedUntil, where);
    if (auto found = object.find("statuses"); found != object.end()) {
        process.statuses = selectorStatuses(*found, where + ".statuses");
    }
    return process;
}

// A single mono 48 kHz float input stream; every other field keeps the SimulatedDevice default.
SimulatedDevice defaultMicrophone() {
    SimulatedDevice device;
    device.name = "Built-in Microphone";
    device.uid = "BuiltInMicrophoneDevice";
    device.inputStreams = {floatFormat(48000, 1)};
    return device;
}

SimulatedDevice deviceValue(const nlohmann::json& object, const std::string& where) {
    simulation::requireKnownKeys(object, {"name", "uid", "inputStreams", "hears", "statuses"},
                                 where);
    SimulatedDevice device;
    device.name = nullableString(object, "name", std::string(), where);
    device.uid = nullableString(object, "uid", std::string(), where);
    // This mono 48 kHz stream is used only when inputStreams is absent. An explicit empty list
    // clears it and leaves the device with no input streams, and each entry that is listed starts
    // from the mono 48 kHz format before its keys apply.
    device.inputStreams = {floatFormat(48000, 1)};
    if (auto found = object.find("inputStreams"); found != object.end()) {
        if (!found->is_array())
            throw ScenarioError(quotedKey(where + ".inputStreams") + " must be a list.");
        device.inputStreams.clear();
        for (std::size_t i = 0; i < found->size(); ++i) {
            device.inputStreams.push_back(
                formatValue((*found)[i], floatFormat(48000, 1),
                            where + ".inputStreams[" + std::to_string(i) + "]"));
        }
    }
    // hears is the signal that every input stream of this device delivers.
    if (auto found = object.find("hears"); found != object.end()) {
        device.hears = signalValue(*found, where + ".hears");
    }
    if (auto found = object.find("statuses"); found != object.end()) {
        device.statuses = selectorStatuses(*found, where + ".statuses");
    }
    return device;
}

// Property calls accept either a per-selector map or a single status that applies to every
// selector.
constexpr std::string_view propertyOperations[] = {"AudioObjectGetPropertyDataSize",
                                                   "AudioObjectGetPropertyData"};
// These calls accept only a single status.
constexpr std::string_view otherOperations[] = {"AudioHardwareCreateProcessTap",
                                                "AudioHardwareDestroyProcessTap",
                                                "AudioHardwareCreateAggregateDevice",
                                                "AudioHardwareDestroyAggregateDevice",
                                                "AudioDeviceCreateIOProcID",
                                                "AudioDeviceDestroyIOProcID",
                                                "AudioDeviceStart",
                                                "AudioDeviceStop"};

// Fills the scenario's status overrides. A single status for a property call is stored under
// selector 0, which propertyOverride uses as a catch-all. For example,
// "AudioObjectGetPropertyData": -1 makes every property read fail with -1. Any operation name not
// listed above is refused.
void readStatuses(SimulatedCoreAudioConfig& config, const nlohmann::json& object) {
    const std::string where = "coreAudio.statuses";
    simulation::requireObject(object, where);
    for (const auto& [operation, value] : object.items()) {
        const std::string name = where + "." + operation;
        if (std::find(std::begin(propertyOperations), std::end(propertyOperations), operation) !=
            std::end(propertyOperations)) {
            if (value.is_object()) {
                config.propertyStatuses[operation] = selectorStatuses(value, name);
            } else {
                config.propertyStatuses[operation][0] = statusValue(value, name);
            }
        } else if (std::find(std::begin(otherOperations), std::end(otherOperations), operation) !=
                   std::end(otherOperations)) {
            config.operationStatuses[operation] = statusValue(value, name);
        } else {
            throw ScenarioError("Unknown scenario key " + quotedKey(name) + ".");
        }
    }
}

// Reads the array under key, reporting each element's path as, for example, coreAudio.devices[2].
// Callers check that the key is present first; section.at would otherwise throw nlohmann's own
// exception rather than ScenarioError.
template <typename T>
std::vector<T> listValue(const nlohmann::json& section, std::string_view key,
                         T (*read)(const nlohmann::json&, const std::string&)) {
    const std::string where = "coreAudio." + std::string(key);
    const nlohmann::json& list = section.at(key);
    if (!list.is_array())
        throw ScenarioError(quotedKey(where) + " must be a list.");
    std::vector<T> values;
    for (std::size_t i = 0; i < list.size(); ++i) {
        values.push_back(read(list[i], where + "[" + std::to_string(i) + "]"));
    }
    return values;
}

// ---- Property values ----

void recordDescription(nlohmann::json& details, const CATapDescription& description) {
    // Copies the tap description into the call record so that tests can see how each tap was
    // requested; muteBehavior is logged as its integer value.
    details["processes"] = description.processes;
    details["exclusive"] = description.isExclusive;
    details["mono"] = description.isMono;
    details["name"] = description.name;
    details["private"] = description.isPrivate;
    details["muteBehavior"] = static_cast<int>(description.muteBehavior);
    details["uuid"] = description.uuid;
}

}  // namespace

// Returns the value of one channel at an absolute frame. A sine reduces its phase to [0, 1) with
// fmod before multiplying by 2π, which keeps the argument of sin small however many frames have
// passed. For example, 1000 Hz at 48000 Hz reaches phase 0.25 at frame 12 and returns the full
// amplitude.
float SimulatedSignal::sample(std::uint64_t frame, std::uint32_t channel, double sampleRate) const {
    switch (kind) {
        case Kind::silence:
            return 0.0f;
        case Kind::sine: {
            const double phase =
                std::fmod(static_cast<double>(frame) * frequency / sampleRate, 1.0);
            return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * phase));
        }
        case Kind::wav: {
            // samples holds interleaved frames, so the frame count is the sample count divided by
            // the channel count.
            const std::uint64_t frames = samples.size() / channels;
            // Without loop, the signal goes silent after its last frame; with loop, the modulo
            // below wraps back to frame 0.
            if (frames == 0 || (!loop && frame >= frames))
                return 0.0f;
            const std::uint64_t index = frame % frames;
            // A channel beyond the file's channel count repeats the file's last channel; a mono
            // file feeding a stereo stream, for example, plays the same value on both channels.
            return samples[index * channels + std::min(channel, channels - 1)];
        }
    }
    // Reached only if kind holds a value outside its enumerators.
    return 0.0f;
}

// The machine used when the scenario says nothing: one built-in microphone that is also the
// default input, with a stereo 48 kHz float tap format; all other fields keep their defaults from
// the struct.
SimulatedCoreAudioConfig SimulatedCoreAudioConfig::defaultMachine() {
    SimulatedCoreAudioConfig config;
    config.devices = {defaultMicrophone()};
    config.defaultInputDevice = 0;
    config.tapFormat = floatFormat(48000, 2);
    return config;
}

// Starts from defaultMachine, so every absent key keeps the default machine's value. Devices are
// read before defaultInputDevice so that the index is checked against the new list.
SimulatedCoreAudioConfig SimulatedCoreAudioConfig::fromSection(const nlohmann::json& section) {
    simulation::requireKnownKeys(
        section,
        {"includeHelperProcesses", "processes", "devices", "defaultInputDevice", "tapFormat",
         "plays", "aggregateSampleRate", "ioCycleFrames", "realTime", "maximumIOCycles",
         "startDelaySeconds", "emptyIOProcID", "statuses"},
        "coreAudio");
    SimulatedCoreAudioConfig config = defaultMachine();
    const std::string where = "coreAudio";
    config.includeHelperProcesses =
        simulation::boolValue(section, "includeHelperProcesses", true, where);
    if (section.contains("processes"))
        config.processes = listValue(section, "processes", &processValue);
    if (section.contains("devices")) {
        config.devices = listValue(section, "devices", &deviceValue);
        // Replacing the devices moves the default input to the first device, or to none when the
        // list is empty.
        config.defaultInputDevice =
            config.devices.empty() ? std::nullopt : std::optional<std::size_t>(0);
    }
    if (auto found = section.find("defaultInputDevice"); found != section.end()) {
        // Negative values are refused before the unsigned comparison, so that comparison never
        // sees a wrapped number. With 3 devices, for example, index 3 is refused and 2 is
        // accepted.
        if (found->is_null()) {
            config.defaultInputDevice.reset();
        } else if (!found->is_number_integer() || found->get<std::int64_t>() < 0 ||
                   found->get<std::uint64_t>() >= config.devices.size()) {
            throw ScenarioError(
                quotedKey("coreAudio.defaultInputDevice") +
                " must be the index of a device in \"coreAudio.devices\", or null.");
        } else {
            config.defaultInputDevice = found->get<std::size_t>();
        }
    }
    if (auto found = section.find("tapFormat"); found != section.end()) {
        config.tapFormat = formatValue(*found, config.tapFormat, "coreAudio.tapFormat");
    }
    if (auto found = section.find("plays"); found != section.end()) {
        config.plays = signalValue(*found, "coreAudio.plays");
    }
    // 0 is allowed and means an aggregate device that reports no rate; its IO cycles still run at
    // 48 kHz.
    config.aggregateSampleRate = simulation::numberValue(
        section, "aggregateSampleRate", 48000, 0, simulation::highestScenarioRate, where, "Hz");
    config.ioCycleFrames = static_cast<std::uint32_t>(
        simulation::integerValue(section, "ioCycleFrames", 480, 1, 1 << 20, where));
    config.realTime = simulation::boolValue(section, "realTime", true, where);
    // When absent, the struct's default applies. A value of 0 means a started callback is never
    // called, because run() then waits for a stop before its first cycle.
    if (section.contains("maximumIOCycles")) {
        config.maximumIOCycles = static_cast<std::uint64_t>(simulation::integerValue(
            section, "maximumIOCycles", 0, 0, simulation::largestScenarioCount, where));
    }
    if (auto found = section.find("startDelaySeconds"); found != section.end()) {
        // "forever" clears the delay, so AudioDeviceStart blocks until releaseBlockedStarts is
        // called or the machine is destroyed. Any other value must be a number from 0 to 1e6
        // seconds.
        if (found->is_string() && found->get<std::string>() == "forever") {
            config.startDelaySeconds.reset();
        } else if (found->is_number() && found->get<double>() >= 0 && found->get<double>() <= 1e6) {
            config.startDelaySeconds = found->get<double>();
        } else {
            throw ScenarioError(quotedKey("coreAudio.startDelaySeconds") +
                                " must be a number of seconds (0 to 1000000) or \"forever\".");
        }
    }
    // When true, AudioDeviceCreateIOProcID succeeds but returns a zero ID without registering
    // anything, so starting, stopping or destroying with that ID fails with
    // kAudioHardwareBadObjectError.
    config.emptyIOProcID = simulation::boolValue(section, "emptyIOProcID", false, where);
    if (auto found = section.find("statuses"); found != section.end())
        readStatuses(config, *found);
    return config;
}

// ---- The machine ----

struct SimulatedCoreAudio::Object {
    // Each object in the table uses only the fields of its kind. A process uses process and
    // statuses; a device or aggregate uses name, uid and streams, and a device also uses
    // deviceIndex and statuses. A stream uses format and signal; a tap uses uid, format and
    // signal.
    enum class Kind { process, device, aggregate, stream, tap };
    Kind kind;
    SimulatedProcess process;
    // Device: its index in the configuration.
    std::size_t deviceIndex = 0;
    std::optional<std::string> name;
    std::optional<std::string> uid;
    std::vector<AudioObjectID> streams;
    // Stream or tap.
    AudioStreamBasicDescription format;
    // Points into config_, either at a device's hears or at plays. config_ is not changed after
    // construction, so the pointer stays valid for the machine's lifetime.
    const SimulatedSignal* signal = nullptr;
    // Per-selector statuses that propertyOverride applies after the scenario-wide ones.
    std::map<AudioObjectPropertySelector, OSStatus> statuses;
};

// The answer readProperty gives. A nonzero status means failure, and kind decides how the value is
// copied out: ids as an array of object IDs, text as a new CFStringRef, bytes as the first size
// bytes of the buffer.
struct SimulatedCoreAudio::Property {
    enum class Kind { ids, text, bytes };
    OSStatus status = 0;
    Kind kind = Kind::bytes;
    std::vector<AudioObjectID> ids;
    std::optional<std::string> text;
    // Large enough for the largest fixed-size value returned, a stream description; the
    // static_assert in of enforces this.
    unsigned char bytes[sizeof(AudioStreamBasicDescription)] = {};
    std::uint32_t size = 0;

    // Leaves kind as bytes with size 0, so a failure never carries data.
    static Property failure(OSStatus status) {
        Property property;
        property.status = status;
        return property;
    }
    template <typename T>
    static Property of(const T& value) {
        static_assert(sizeof(T) <= sizeof(bytes));
        Property property;
        std::memcpy(property.bytes, &value, sizeof value);
        property.size = sizeof value;
        return property;
    }
    static Property list(std::vector<AudioObjectID> ids) {
        Property property;
        property.kind = Kind::ids;
        property.ids = std::move(ids);
        return property;
    }
    static Property string(std::optional<std::string> text) {
        Property property;
        property.kind = Kind::text;
        property.text = std::move(text);
        return property;
    }
};

// One started IO callback: its own thread and the buffers it fills each cycle. Shared with the
// thread, so stopping never races with the registration going away.
struct SimulatedCoreAudio::IORun {
    // Describes where one stream's audio goes. A non-interleaved stream with more than one channel
    // takes one buffer per channel; any other stream takes a single interleaved buffer.
    // firstBuffer is the stream's first index in the input buffer list.
    struct Layout {
        std::uint32_t firstBuffer;
        std::uint32_t bufferCount;
        std::uint32_t channelsPerBuffer;
        std::uint32_t bytesPerSample;
        bool isFloat;
        bool isInt16;
        const SimulatedSignal* signal;
    };

    // Guards stopping, and is the mutex the wake waits use.
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    std::vector<Layout> layouts;
    // Allocated by AudioDeviceStart once the layouts, and therefore the buffer count, are known.
    std::optional<AudioBufferListStorage> input;
    // The output list always has zero buffers.
    AudioBufferListStorage output = AudioBufferListStorage::allocate(0);
    // Each inner vector owns the bytes that one input AudioBuffer's mData points at; their heap
    // storage stays put when the outer vector grows.
    std::vector<std::vector<std::byte>> data;
    std::uint32_t frames = 0;
    double sampleRate = 48000;
    bool realTime = true;
    std::optional<std::uint64_t> maximumCycles;
    // Points at the machine's deliveredCycles_ counter, which every run of that machine
    // increments.
    std::atomic<std::uint64_t>* delivered = nullptr;
    // Cycles this callback has had; read once its thread has ended.
    std::uint64_t cycles = 0;
    std::shared_ptr<simulation::DelaySite> delays;
    std::thread thread;

    void fill(std::uint64_t cycle);
    void run();
};

// A registered callback. run is null until AudioDeviceStart succeeds and is moved out again when
// the callback is stopped or destroyed.
struct SimulatedCoreAudio::IOProc {
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    std::shared_ptr<IORun> run;
};

// Writes the frames of one cycle into the input buffers; the absolute frame is cycle * frames +
// frame. Streams whose signal is silence, and formats other than 32-bit float or 16-bit integer,
// are skipped, so their buffers keep the zeros they were allocated with.
void SimulatedCoreAudio::IORun::fill(std::uint64_t cycle) {
    auto buffers = audioBuffers(*input->list());
    for (const Layout& layout : layouts) {
        if (layout.signal->kind == SimulatedSignal::Kind::silence ||
            !(layout.isFloat || layout.isInt16)) {
            continue;
        }
        for (std::uint32_t b = 0; b < layout.bufferCount; ++b) {
            auto* bytes = static_cast<std::byte*>(buffers[layout.firstBuffer + b].mData);
            for (std::uint32_t frame = 0; frame < frames; ++frame) {
                for (std::uint32_t c = 0; c < layout.channelsPerBuffer; ++c) {
                    // Buffer b of a split stream carries channel b, while an interleaved buffer
                    // carries every channel.
                    const float value = layout.signal->sample(
                        cycle * frames + frame, b * layout.channelsPerBuffer + c, sampleRate);
                    // For example, in an interleaved stereo float buffer, frame 3 channel 1 is
                    // sample 7, at byte offset 28.
                    const std::size_t index = std::size_t(frame) * layout.channelsPerBuffer + c;
                    if (layout.isFloat) {
                        std::memcpy(bytes + index * 4, &value, 4);
                    } else {
                        const auto sample =
                            static_cast<std::int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
                        std::memcpy(bytes + index * 2, &sample, 2);
                    }
                }
            }
        }
    }
}

// Runs the callback once per cycle until stopping is set. period is frames / rate, for example 480
// / 48000 = 10 ms. next advances by one period from a fixed start, so pacing does not drift, and
// cycles that fall behind run back to back until they catch up.
void SimulatedCoreAudio::IORun::run() {
    const double rate = sampleRate > 0 && std::isfinite(sampleRate) ? sampleRate : 48000;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(frames / rate));
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t cycle = 0;; ++cycle) {
        {
            std::unique_lock lock(mutex);
            // Once the cycle limit is reached, the thread delivers nothing more and only waits to
            // be stopped.
            if (maximumCycles && cycle >= *maximumCycles) {
                wake.wait(lock, [this] { return stopping; });
            }
            // The first cycle goes out at once; without realTime there is no clock pacing here.
            if (realTime && cycle > 0) {
                wake.wait_until(lock, next, [this] { return stopping; });
            }
            // An extra delay for this cycle, drawn from the scenario's "coreAudio.ioCycle" timing
            // site; a stop cuts it short.
            if (const auto delay = delays->next(); delay.count() > 0) {
                wake.wait_for(lock, delay, [this] { return stopping; });
            }
            // Checked under the lock after every wait, so a stop that arrives during any of them
            // ends the thread before another fill.
            if (stopping)
                return;
        }
        // Instead of the clock, pacing in this case is left to waitUntilStandardOutputHasRoom; the
        // callable it is given reports whether a stop has been asked for.
        if (!realTime) {
            waitUntilStandardOutputHasRoom([this] {
                std::lock_guard lock(mutex);
                return stopping;
            });
        }
        fill(cycle);
        // mSampleTime counts the frames delivered before this cycle; mHostTime is the steady
        // clock's tick count. The same stamp is passed as the current, input and output time.
        const AudioTimeStamp now{
            .mSampleTime = static_cast<double>(cycle * frames),
            .mHostTime = static_cast<std::uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count()),
        };
        // Called without holding the run's mutex, so a stop can be requested while the callback
        // runs; joinRuns then waits, through join, for the callback to return.
        proc(device, &now, input->list(), &now, output.list(), &now, clientData);
        // Relaxed ordering suffices because the counter is only a tally read by deliveredIOCycles.
        delivered->fetch_add(1, std::memory_order_relaxed);
        // Set after the callback returns, so it counts completed callbacks; AudioDeviceStop reads
        // it after the join.
        cycles = cycle + 1;
        next += period;
    }
}

SimulatedCoreAudio::SimulatedCoreAudio(SimulatedCoreAudioConfig config,
                                       std::shared_ptr<simulation::CallRecorder> recorder,
                                       const simulation::Timing& timing)
    : config_(std::move(config)),
      recorder_(std::move(recorder)),
      madeAt_(std::chrono::steady_clock::now()),
      startDelays_(timing.site("coreAudio.AudioDeviceStart")),
      ioCycleDelays_(timing.site("coreAudio.ioCycle")) {
    // The process list starts with this process's own pid and its parent's, unless the scenario
    // already lists them, followed by the scenario's processes in their given order.
    std::vector<SimulatedProcess> processes;
    if (config_.includeHelperProcesses) {
        for (const pid_t pid : {getpid(), getppid()}) {
            const bool listed =
                std::any_of(config_.processes.begin(), config_.processes.end(),
                            [&](const SimulatedProcess& p) { return p.pid == pid; });
            if (listed)
                continue;
            SimulatedProcess helper;
            helper.pid = static_cast<std::int32_t>(pid);
            processes.push_back(std::move(helper));
        }
    }
    processes.insert(processes.end(), config_.processes.begin(), config_.processes.end());
    // IDs come from addObject in creation order, so processOrder_ follows the list above.
    for (SimulatedProcess& process : processes) {
        auto object = std::make_unique<Object>();
        object->kind = Object::Kind::process;
        object->statuses = process.statuses;
        object->process = std::move(process);
        processOrder_.push_back(addObject(std::move(object)));
    }
    for (std::size_t i = 0; i < config_.devices.size(); ++i) {
        const SimulatedDevice& device = config_.devices[i];
        auto object = std::make_unique<Object>();
        object->kind = Object::Kind::device;
        object->deviceIndex = i;
        object->name = device.name;
        object->uid = device.uid;
        object->statuses = device.statuses;
        // A device's streams get IDs before the device itself; a device with two streams built
        // when the next ID is n, for example, gets streams n and n + 1 and device ID n + 2.
        for (const AudioStreamBasicDescription& format : device.inputStreams) {
            auto stream = std::make_unique<Object>();
            stream->kind = Object::Kind::stream;
            stream->format = format;
            // Points into config_.devices, which is not changed after construction.
            stream->signal = &device.hears;
            object->streams.push_back(addObject(std::move(stream)));
        }
        deviceOrder_.push_back(addObject(std::move(object)));
    }
}

// Setting releasingStarts_ lets any AudioDeviceStart blocked in its delay return. The runs are
// taken out under mutex_ but joined after it is released, because a callback that calls a method
// that locks mutex_ would otherwise deadlock.
SimulatedCoreAudio::~SimulatedCoreAudio() {
    std::vector<std::shared_ptr<IORun>> runs;
    {
        std::lock_guard lock(mutex_);
        releasingStarts_ = true;
        for (auto& [id, ioProc] : ioProcs_) {
            if (ioProc->run)
                runs.push_back(std::move(ioProc->run));
        }
    }
    startReleased_.notify_all();
    joinRuns(runs);
}

// Stops in two passes: it flags and wakes every run first, then joins each one, so the runs wind
// down together rather than one after another.
void SimulatedCoreAudio::joinRuns(const std::vector<std::shared_ptr<IORun>>& runs) {
    for (const auto& run : runs) {
        {
            std::lock_guard lock(run->mutex);
            run->stopping = true;
        }
        run->wake.notify_all();
    }
    for (const auto& run : runs) {
        if (run->thread.joinable())
            run->thread.join();
    }
}

// IDs only increase and are never reused, even after an object is destroyed.
AudioObjectID SimulatedCoreAudio::addObject(std::unique_ptr<Object> object) {
    const AudioObjectID id = nextObjectID_++;
    objects_[id] = std::move(object);
    return id;
}

// Measured from construction; the listed and running-input intervals are compared against this
// value.
double SimulatedCoreAudio::secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - madeAt_).count();
}

// Without a recorder, calls are simply not logged.
void SimulatedCoreAudio::record(const char* call, nlohmann::json details) const {
    if (recorder_)
        recorder_->record(call, details);
}

// 0 means the call goes ahead normally; any other value is returned in place of the real outcome.
OSStatus SimulatedCoreAudio::overrideStatus(const std::string& operation) const {
    auto found = config_.operationStatuses.find(operation);
    return found == config_.operationStatuses.end() ? 0 : found->second;
}

// Finds the first applicable override: the scenario's status for this exact selector, then its
// catch-all under selector 0, then the object's own statuses. For example, a device with "name"
// statuses of -1 fails only its name reads unless the scenario overrides the whole call.
OSStatus SimulatedCoreAudio::propertyOverride(const std::string& operation, const Object* object,
                                              AudioObjectPropertySelector selector) const {
    if (auto byOperation = config_.propertyStatuses.find(operation);
        byOperation != config_.propertyStatuses.end()) {
        for (const AudioObjectPropertySelector key : {selector, AudioObjectPropertySelector(0)}) {
            if (auto found = byOperation->second.find(key); found != byOperation->second.end())
                return found->second;
        }
    }
    if (object != nullptr) {
        if (auto found = object->statuses.find(selector); found != object->statuses.end())
            return found->second;
    }
    return 0;
}

namespace {

// The interval is half-open, and a missing end is unbounded. With from 2 and until 5, for example,
// 4.9 s is inside and 5.0 s is not.
bool within(double now, const std::optional<double>& from, const std::optional<double>& until) {
    return (!from || now >= *from) && (!until || now < *until);
}

}  // namespace

// The system object is not in objects_ and is answered first. An unknown object ID fails with
// kAudioHardwareBadObjectError, and a selector that the object's kind does not support fails with
// kAudioHardwareUnknownPropertyError.
SimulatedCoreAudio::Property SimulatedCoreAudio::readProperty(
    AudioObjectID id, const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
    const void* qualifier) {
    const AudioObjectPropertySelector selector = address.mSelector;
    const double now = secondsSinceStart();
    auto listed = [&](const Object& object) {
        return within(now, object.process.listedFrom, object.process.listedUntil);
    };
    if (id == kAudioObjectSystemObject) {
        // Only processes listed at this moment appear, so the list can change between two calls.
        if (selector == kAudioHardwarePropertyProcessObjectList) {
            std::vector<AudioObjectID> ids;
            for (const AudioObjectID process : processOrder_) {
                if (listed(*objects_.at(process)))
                    ids.push_back(process);
            }
            return Property::list(std::move(ids));
        }
        // Lists only configured devices; aggregate devices are never in deviceOrder_.
        if (selector == kAudioHardwarePropertyDevices)
            return Property::list(deviceOrder_);
        if (selector == kAudioHardwarePropertyDefaultInputDevice) {
            return Property::of<AudioObjectID>(config_.defaultInputDevice
                                                   ? deviceOrder_[*config_.defaultInputDevice]
                                                   : kAudioObjectUnknown);
        }
        // The qualifier must be exactly one 32-bit pid. A pid that is unknown, or not listed at
        // this moment, still succeeds but returns kAudioObjectUnknown.
        if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
            if (qualifier == nullptr || qualifierSize != sizeof(std::int32_t)) {
                return Property::failure(kAudioHardwareBadPropertySizeError);
            }
            std::int32_t pid;
            std::memcpy(&pid, qualifier, sizeof pid);
            for (const AudioObjectID process : processOrder_) {
                const Object& object = *objects_.at(process);
                if (object.process.pid == pid && listed(object))
                    return Property::of<AudioObjectID>(process);
            }
            return Property::of<AudioObjectID>(kAudioObjectUnknown);
        }
        return Property::failure(kAudioHardwareUnknownPropertyError);
    }
    auto found = objects_.find(id);
    if (found == objects_.end())
        return Property::failure(kAudioHardwareBadObjectError);
    const Object& object = *found->second;
    switch (object.kind) {
        case Object::Kind::process:
            if (selector == kAudioProcessPropertyBundleID)
                return Property::string(object.process.bundleID);
            if (selector == kAudioProcessPropertyIsRunningInput) {
                const bool running =
                    object.process.runningInput &&
                    within(now, object.process.runningInputFrom, object.process.runningInputUntil);
                return Property::of<std::uint32_t>(running ? 1 : 0);
            }
            break;
        case Object::Kind::device:
        case Object::Kind::aggregate:
            if (selector == kAudioDevicePropertyStreams) {
                // Only the input scope has streams; any other scope succeeds with an empty list.
                return Property::list(address.mScope == kAudioObjectPropertyScopeInput
                                          ? object.streams
                                          : std::vector<AudioObjectID>());
            }
            if (selector == kAudioObjectPropertyName)
                return Property::string(object.name);
            if (selector == kAudioDevicePropertyDeviceUID)
                return Property::string(object.uid);
            // An aggregate reports the scenario's rate. A device reports its first stream's rate,
            // or 48000 when it has no streams.
            if (selector == kAudioDevicePropertyNominalSampleRate) {
                if (object.kind == Object::Kind::aggregate)
                    return Property::of(config_.aggregateSampleRate);
                return Property::of(object.streams.empty()
                                        ? 48000.0
                                        : objects_.at(object.streams[0])->format.mSampleRate);
            }
            break;
        case Object::Kind::stream:
            if (selector == kAudioStreamPropertyVirtualFormat)
                return Property::of(object.format);
            break;
        case Object::Kind::tap:
            // A tap's uid is the uuid from its description, which is how aggregate descriptions
            // refer to it.
            if (selector == kAudioTapPropertyFormat)
                return Property::of(object.format);
            if (selector == kAudioDevicePropertyDeviceUID)
                return Property::string(object.uid);
            break;
    }
    return Property::failure(kAudioHardwareUnknownPropertyError);
}

namespace {

// Logs the selector and scope as four-character text, and the qualifier only when it has the size
// of a pid.
nlohmann::json propertyDetails(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t qualifierSize, const void* qualifier) {
    nlohmann::json details{{"object", object},
                           {"selector", fourCC(address.mSelector)},
                           {"scope", fourCC(address.mScope)}};
    if (qualifier != nullptr && qualifierSize == sizeof(std::int32_t)) {
        std::int32_t value;
        std::memcpy(&value, qualifier, sizeof value);
        details["qualifier"] = value;
    }
    return details;
}

}  // namespace

// Runs in a fixed order: the override, then the real read, then the check for a null output
// pointer. Every call is logged with its status, and with the size when it succeeds.
OSStatus SimulatedCoreAudio::AudioObjectGetPropertyDataSize(
    AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
    const void* qualifier, std::uint32_t* outDataSize) {
    std::lock_guard lock(mutex_);
    nlohmann::json details = propertyDetails(object, address, qualifierSize, qualifier);
    auto found = objects_.find(object);
    OSStatus status = propertyOverride("AudioObjectGetPropertyDataSize",
                                       found == objects_.end() ? nullptr : found->second.get(),
                                       address.mSelector);
    Property property;
    if (status == 0) {
        property = readProperty(object, address, qualifierSize, qualifier);
        status = property.status;
    }
    if (status == 0 && outDataSize == nullptr)
        status = kAudioHardwareIllegalOperationError;
    if (status == 0) {
        switch (property.kind) {
            // For example, with three devices the size is three times sizeof(AudioObjectID).
            case Property::Kind::ids:
                *outDataSize =
                    static_cast<std::uint32_t>(property.ids.size() * sizeof(AudioObjectID));
                break;
            // Text is handed out as a CFStringRef, so the size is that of a pointer, whatever the
            // text's length.
            case Property::Kind::text:
                *outDataSize = sizeof(CFStringRef);
                break;
            case Property::Kind::bytes:
                *outDataSize = property.size;
                break;
        }
        details["size"] = *outDataSize;
    }
    details["status"] = status;
    record("AudioObjectGetPropertyDataSize", std::move(details));
    return status;
}

// Follows the same order as the size query, and also requires the data pointer. On failure,
// *ioDataSize and the data are left unchanged.
OSStatus SimulatedCoreAudio::AudioObjectGetPropertyData(AudioObjectID object,
                                                        const AudioObjectPropertyAddress& address,
                                                        std::uint32_t qualifierSize,
                                                        const void* qualifier,
                                                        std::uint32_t* ioDataSize, void* outData) {
    std::lock_guard lock(mutex_);
    nlohmann::json details = propertyDetails(object, address, qualifierSize, qualifier);
    auto found = objects_.find(object);
    OSStatus status = propertyOverride("AudioObjectGetPropertyData",
                                       found == objects_.end() ? nullptr : found->second.get(),
                                       address.mSelector);
    Property property;
    if (status == 0) {
        property = readProperty(object, address, qualifierSize, qualifier);
        status = property.status;
    }
    if (status == 0 && (ioDataSize == nullptr || outData == nullptr))
        status = kAudioHardwareIllegalOperationError;
    if (status == 0) {
        switch (property.kind) {
            case Property::Kind::ids: {
                // Whole entries only, never more than the caller has room for.
                const std::size_t count =
                    std::min<std::size_t>(property.ids.size(), *ioDataSize / sizeof(AudioObjectID));
                std::memcpy(outData, property.ids.data(), count * sizeof(AudioObjectID));
                *ioDataSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
                break;
            }
            case Property::Kind::text:
                if (*ioDataSize < sizeof(CFStringRef)) {
                    status = kAudioHardwareBadPropertySizeError;
                    break;
                }
                {
                    // Each call creates a new string; a nullopt text yields a null reference
                    // instead.
                    const CFStringRef string =
                        property.text ? CFStringCreate(*property.text) : nullptr;
                    std::memcpy(outData, &string, sizeof string);
                    *ioDataSize = sizeof string;
                }
                break;
            case Property::Kind::bytes:
                if (*ioDataSize < property.size) {
                    status = kAudioHardwareBadPropertySizeError;
                    break;
                }
                // A value that does not fit is refused rather than cut short.
                std::memcpy(outData, property.bytes, property.size);
                *ioDataSize = property.size;
                break;
        }
    }
    details["status"] = status;
    record("AudioObjectGetPropertyData", std::move(details));
    return status;
}

// Logs the description even when the call fails. The new tap takes its uid from the description's
// uuid, copies the tap format as it is now and plays config_.plays. Each successful description is
// kept for createdTapDescriptions.
OSStatus SimulatedCoreAudio::AudioHardwareCreateProcessTap(const CATapDescription& description,
                                                           AudioObjectID* outTapID) {
    std::lock_guard lock(mutex_);
    nlohmann::json details = nlohmann::json::object();
    recordDescription(details, description);
    OSStatus status = overrideStatus("AudioHardwareCreateProcessTap");
    if (status == 0 && outTapID == nullptr)
        status = kAudioHardwareIllegalOperationError;
    if (status == 0) {
        auto tap = std::make_unique<Object>();
        tap->kind = Object::Kind::tap;
        tap->uid = description.uuid;
        tap->format = config_.tapFormat;
        tap->signal = &config_.plays;
        *outTapID = addObject(std::move(tap));
        details["tap"] = *outTapID;
        tapDescriptions_.push_back(description);
    }
    details["status"] = status;
    record("AudioHardwareCreateProcessTap", std::move(details));
    return status;
}

// Only an object of tap kind is accepted. Aggregate devices built from the tap keep their own
// copies of its format and signal pointer, so they are not affected.
OSStatus SimulatedCoreAudio::AudioHardwareDestroyProcessTap(AudioObjectID tap) {
    std::lock_guard lock(mutex_);
    OSStatus status = overrideStatus("AudioHardwareDestroyProcessTap");
    if (status == 0) {
        auto found = objects_.find(tap);
        if (found == objects_.end() || found->second->kind != Object::Kind::tap) {
            status = kAudioHardwareBadObjectError;
        } else {
            objects_.erase(found);
        }
    }
    record("AudioHardwareDestroyProcessTap", {{"tap", tap}, {"status", status}});
    return status;
}

// Reads name and uid, when they are strings, plus lists of "subdevices" and "taps" whose entries
// carry a string "uid". Entries that lack one, and uids that match nothing, are skipped without
// error. Each matched stream is copied into a new stream object, and those objects get IDs before
// the aggregate's own.
OSStatus SimulatedCoreAudio::AudioHardwareCreateAggregateDevice(const CFDictionary& description,
                                                                AudioObjectID* outDeviceID) {
    std::lock_guard lock(mutex_);
    OSStatus status = overrideStatus("AudioHardwareCreateAggregateDevice");
    if (status == 0 && (outDeviceID == nullptr || !description.is_object())) {
        status = kAudioHardwareIllegalOperationError;
    }
    nlohmann::json details{{"description", description}};
    if (status == 0) {
        auto device = std::make_unique<Object>();
        device->kind = Object::Kind::aggregate;
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto found = description.find(key);
            if (found == description.end() || !found->is_string())
                return std::nullopt;
            return found->get<std::string>();
        };
        device->name = text("name");
        device->uid = text("uid");
        auto uidsOf = [&](const char* key) {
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
        };
        // The sub-devices' input streams come first, then one stream per tap.
        std::vector<std::pair<AudioStreamBasicDescription, const SimulatedSignal*>> streams;
        // Takes the first configured device with this uid. Aggregate devices are not searched, and
        // a device whose uid is null never matches.
        for (const std::string& uid : uidsOf("subdevices")) {
            for (const AudioObjectID id : deviceOrder_) {
                const Object& member = *objects_.at(id);
                if (member.uid != uid)
                    continue;
                for (const AudioObjectID stream : member.streams) {
                    streams.emplace_back(objects_.at(stream)->format, objects_.at(stream)->signal);
                }
                break;
            }
        }
        // Takes the first matching tap in the iteration order of objects_. A tap that has been
        // destroyed is gone from the table and matches nothing.
        for (const std::string& uid : uidsOf("taps")) {
            for (const auto& [id, member] : objects_) {
                if (member->kind == Object::Kind::tap && member->uid == uid) {
                    streams.emplace_back(member->format, member->signal);
                    break;
                }
            }
        }
        for (const auto& [format, signal] : streams) {
            auto stream = std::make_unique<Object>();
            stream->kind = Object::Kind::stream;
            stream->format = format;
            stream->signal = signal;
            device->streams.push_back(addObject(std::move(stream)));
        }
        *outDeviceID = addObject(std::move(device));
        details["device"] = *outDeviceID;
        aggregateDescriptions_.push_back(description);
    }
    details["status"] = status;
    record("AudioHardwareCreateAggregateDevice", std::move(details));
    return status;
}

// Also drops every callback registered on this aggregate, takes their runs out, and erases its
// streams along with it. The runs are joined only after mutex_ is released, as in the destructor.
OSStatus SimulatedCoreAudio::AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
    std::vector<std::shared_ptr<IORun>> runs;
    OSStatus status;
    {
        std::lock_guard lock(mutex_);
        status = overrideStatus("AudioHardwareDestroyAggregateDevice");
        auto found = objects_.find(device);
        if (status == 0 &&
            (found == objects_.end() || found->second->kind != Object::Kind::aggregate)) {
            status = kAudioHardwareBadObjectError;
        }
        if (status == 0) {
            for (auto ioProc = ioProcs_.begin(); ioProc != ioProcs_.end();) {
                if (ioProc->second->device != device) {
                    ++ioProc;
                    continue;
                }
                if (ioProc->second->run)
                    runs.push_back(std::move(ioProc->second->run));
                ioProc = ioProcs_.erase(ioProc);
            }
            for (const AudioObjectID stream : found->second->streams)
                objects_.erase(stream);
            objects_.erase(found);
        }
        record("AudioHardwareDestroyAggregateDevice", {{"device", device}, {"status", status}});
    }
    joinRuns(runs);
    return status;
}

// Only devices and aggregates accept a callback. IDs come from nextIOProcID_, except when
// emptyIOProcID hands out a zero ID without registering anything.
OSStatus SimulatedCoreAudio::AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                                       void* clientData,
                                                       AudioDeviceIOProcID* outIOProcID) {
    std::lock_guard lock(mutex_);
    OSStatus status = overrideStatus("AudioDeviceCreateIOProcID");
    auto found = objects_.find(device);
    if (status == 0 &&
        (found == objects_.end() || (found->second->kind != Object::Kind::device &&
                                     found->second->kind != Object::Kind::aggregate))) {
        status = kAudioHardwareBadDeviceError;
    }
    if (status == 0 && (outIOProcID == nullptr || proc == nullptr))
        status = kAudioHardwareIllegalOperationError;
    nlohmann::json details{{"device", device}};
    if (status == 0) {
        if (config_.emptyIOProcID) {
            *outIOProcID = AudioDeviceIOProcID{};
        } else {
            const std::uintptr_t id = nextIOProcID_++;
            ioProcs_[id] = std::make_unique<IOProc>(IOProc{device, proc, clientData, nullptr});
            *outIOProcID = AudioDeviceIOProcID{id};
        }
        details["ioProcID"] = static_cast<std::uintptr_t>(*outIOProcID);
    }
    details["status"] = status;
    record("AudioDeviceCreateIOProcID", std::move(details));
    return status;
}

// The device must be the one the callback was registered on. A running callback is stopped and
// joined after mutex_ is released, so it has run for the last time before this returns.
OSStatus SimulatedCoreAudio::AudioDeviceDestroyIOProcID(AudioObjectID device,
                                                        AudioDeviceIOProcID ioProcID) {
    std::vector<std::shared_ptr<IORun>> runs;
    OSStatus status;
    {
        std::lock_guard lock(mutex_);
        status = overrideStatus("AudioDeviceDestroyIOProcID");
        auto found = ioProcs_.find(static_cast<std::uintptr_t>(ioProcID));
        if (status == 0 && (found == ioProcs_.end() || found->second->device != device)) {
            status = kAudioHardwareBadObjectError;
        }
        if (status == 0) {
            if (found->second->run)
                runs.push_back(std::move(found->second->run));
            ioProcs_.erase(found);
        }
        record("AudioDeviceDestroyIOProcID", {{"device", device},
                                              {"ioProcID", static_cast<std::uintptr_t>(ioProcID)},
                                              {"status", status}});
    }
    joinRuns(runs);
    return status;
}

OSStatus SimulatedCoreAudio::AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
    std::unique_lock lock(mutex_);
    // Logged on entry, before any delay, so this record carries no status.
    record("AudioDeviceStart",
           {{"device", device}, {"ioProcID", static_cast<std::uintptr_t>(ioProcID)}});
    // A start of a callback that is already gone (or was never handed out) fails at once, as
    // Core Audio's does, with the status the scenario gives the start, if any.
    if (auto found = ioProcs_.find(static_cast<std::uintptr_t>(ioProcID));
        found == ioProcs_.end() || found->second->device != device) {
        // Here a scenario status replaces the usual bad-object error.
        const OSStatus status = overrideStatus("AudioDeviceStart");
        return status != 0 ? status : kAudioHardwareBadObjectError;
    }
    // A delay drawn from the "coreAudio.AudioDeviceStart" timing site, added to startDelaySeconds.
    const auto seeded = startDelays_->next();
    // The waits release mutex_, so other calls go on while the start is blocked. Once
    // releasingStarts_ is set it is never cleared, and later starts then skip their delay. For
    // example, a 2 s delay ends early when releaseBlockedStarts is called.
    if (!config_.startDelaySeconds) {
        startReleased_.wait(lock, [this] { return releasingStarts_; });
    } else if (*config_.startDelaySeconds > 0 || seeded.count() > 0) {
        startReleased_.wait_for(lock,
                                std::chrono::duration<double>(*config_.startDelaySeconds) + seeded,
                                [this] { return releasingStarts_; });
    }
    // Checked after the delay, so a start the scenario fails still takes its delay first.
    if (OSStatus status = overrideStatus("AudioDeviceStart"); status != 0)
        return status;
    // Looked up again because the earlier lookup may be stale after the wait.
    auto found = ioProcs_.find(static_cast<std::uintptr_t>(ioProcID));
    // The device may have gone while the start was blocked.
    if (found == ioProcs_.end() || found->second->device != device) {
        return kAudioHardwareBadObjectError;
    }
    IOProc& ioProc = *found->second;
    // A second start of a running callback succeeds without starting another thread.
    if (ioProc.run)
        return 0;
    auto run = std::make_shared<IORun>();
    run->device = device;
    run->proc = ioProc.proc;
    run->clientData = ioProc.clientData;
    run->frames = config_.ioCycleFrames;
    run->realTime = config_.realTime;
    run->maximumCycles = config_.maximumIOCycles;
    run->delivered = &deliveredCycles_;
    run->delays = ioCycleDelays_;
    // The rate follows the same rules as the nominal sample rate property.
    const Object& owner = *objects_.at(device);
    const double rate = owner.kind == Object::Kind::aggregate ? config_.aggregateSampleRate
                        : owner.streams.empty() ? 48000.0
                                                : objects_.at(owner.streams[0])->format.mSampleRate;
    // A device that reports no rate still runs its cycles, and its signals, at 48 kHz.
    run->sampleRate = rate > 0 ? rate : 48000.0;
    // The buffers are laid out in stream order. For example, a 2-channel non-interleaved float
    // stream followed by a mono 16-bit stream takes buffers 0 and 1, then buffer 2; at 480 frames
    // they hold 1920, 1920 and 960 bytes.
    std::uint32_t bufferCount = 0;
    for (const AudioObjectID streamID : owner.streams) {
        const Object& stream = *objects_.at(streamID);
        const AudioStreamBasicDescription& format = stream.format;
        const std::uint32_t channels = std::max<std::uint32_t>(format.mChannelsPerFrame, 1);
        // A non-interleaved mono stream takes one buffer either way, so it is treated as
        // interleaved.
        const bool split =
            (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0 && channels > 1;
        // bytesPerSample is at least 1. Only 32-bit float and 16-bit signed integer are filled;
        // other formats get zeroed buffers of their size.
        IORun::Layout layout{
            .firstBuffer = bufferCount,
            .bufferCount = split ? channels : 1,
            .channelsPerBuffer = split ? 1 : channels,
            .bytesPerSample = std::max<std::uint32_t>(format.mBitsPerChannel / 8, 1),
            .isFloat = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0 &&
                       format.mBitsPerChannel == 32,
            .isInt16 = (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0 &&
                       format.mBitsPerChannel == 16,
            .signal = stream.signal,
        };
        bufferCount += layout.bufferCount;
        run->layouts.push_back(layout);
    }
    // Every layout is known before the buffer list is allocated, so each entry can point at its
    // own zeroed vector in data.
    run->input = AudioBufferListStorage::allocate(bufferCount);
    auto entries = audioBuffers(*run->input->list());
    for (const IORun::Layout& layout : run->layouts) {
        for (std::uint32_t b = 0; b < layout.bufferCount; ++b) {
            auto& bytes = run->data.emplace_back(std::size_t(run->frames) *
                                                 layout.channelsPerBuffer * layout.bytesPerSample);
            AudioBuffer& entry = entries[layout.firstBuffer + b];
            entry.mNumberChannels = layout.channelsPerBuffer;
            entry.mDataByteSize = static_cast<std::uint32_t>(bytes.size());
            entry.mData = bytes.data();
        }
    }
    run->output.list()->mNumberBuffers = 0;
    // The thread holds its own shared_ptr, so the run outlives its removal from the registration
    // until the thread ends.
    run->thread = std::thread([run] { run->run(); });
    ioProc.run = std::move(run);
    return 0;
}

// Only the run is taken out; the registration stays, so the callback can be started again. The
// call is logged after the join, with the cycle count when a run was stopped; stopping a callback
// that is not running succeeds and logs no cycles.
OSStatus SimulatedCoreAudio::AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
    std::vector<std::shared_ptr<IORun>> runs;
    OSStatus status;
    {
        std::lock_guard lock(mutex_);
        status = overrideStatus("AudioDeviceStop");
        auto found = ioProcs_.find(static_cast<std::uintptr_t>(ioProcID));
        if (status == 0 && (found == ioProcs_.end() || found->second->device != device)) {
            status = kAudioHardwareBadObjectError;
        }
        if (status == 0 && found->second->run)
            runs.push_back(std::move(found->second->run));
    }
    joinRuns(runs);
    // Recorded once the callback has run for the last time, so that tests know how much audio
    // the program was handed.
    nlohmann::json details{{"device", device},
                           {"ioProcID", static_cast<std::uintptr_t>(ioProcID)},
                           {"status", status}};
    if (!runs.empty())
        details["cycles"] = runs.front()->cycles;
    record("AudioDeviceStop", std::move(details));
    return status;
}

// Counts the taps that have not been destroyed.
std::size_t SimulatedCoreAudio::liveTaps() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(objects_.begin(), objects_.end(),
                      [](const auto& entry) { return entry.second->kind == Object::Kind::tap; }));
}

// Counts the aggregate devices that have not been destroyed.
std::size_t SimulatedCoreAudio::liveAggregateDevices() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        objects_.begin(), objects_.end(),
        [](const auto& entry) { return entry.second->kind == Object::Kind::aggregate; }));
}

// Counts registered callbacks, whether or not they are running; zero-ID callbacks are never
// registered.
std::size_t SimulatedCoreAudio::liveIOProcs() const {
    std::lock_guard lock(mutex_);
    return ioProcs_.size();
}

// A callback counts as running while it holds a run, from a successful start until it is stopped
// or destroyed.
std::size_t SimulatedCoreAudio::runningIOProcs() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(ioProcs_.begin(), ioProcs_.end(),
                      [](const auto& entry) { return entry.second->run != nullptr; }));
}

// Returns a copy of every successful creation, including taps destroyed since.
std::vector<CATapDescription> SimulatedCoreAudio::createdTapDescriptions() const {
    std::lock_guard lock(mutex_);
    return tapDescriptions_;
}

// Returns a copy of every successful creation, including aggregate devices destroyed since.
std::vector<CFDictionary> SimulatedCoreAudio::createdAggregateDescriptions() const {
    std::lock_guard lock(mutex_);
    return aggregateDescriptions_;
}

// The total over every run of this machine; it is read without mutex_.
std::uint64_t SimulatedCoreAudio::deliveredIOCycles() const {
    return deliveredCycles_.load();
}

// Releases starts blocked now and lets later starts skip their delay, because releasingStarts_
// stays set.
void SimulatedCoreAudio::releaseBlockedStarts() {
    {
        std::lock_guard lock(mutex_);
        releasingStarts_ = true;
    }
    startReleased_.notify_all();
}

// Only configured devices, in configuration order; aggregate devices are not included.
std::vector<AudioObjectID> SimulatedCoreAudio::deviceIDs() const {
    std::lock_guard lock(mutex_);
    return deviceOrder_;
}

// Reads the scenario's "coreAudio" section first, so a bad section throws ScenarioError before any
// machine is built.
std::shared_ptr<CoreAudio> makeSimulatedCoreAudio(const simulation::Scenario& scenario) {
    return std::make_shared<SimulatedCoreAudio>(
        SimulatedCoreAudioConfig::fromSection(scenario.section("coreAudio")), scenario.recorder(),
        scenario.timing());
}

}  // namespace norvi::helper
