// tap-stream and tap-access run as the host runs them, on scenarios of the simulated machine;
// what they asked of Core Audio comes from the recorded calls.

#include <unistd.h>
#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdint>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/base64_decode.h"
#include "tests/support/process_runner.h"

namespace norvi::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Names of the Core Audio calls as they appear in each recorded call's "call" field. lifecycle()
// filters on these names and firstCall() looks calls up by them.
constexpr char tapCreated[] = "AudioHardwareCreateProcessTap";
constexpr char aggregateCreated[] = "AudioHardwareCreateAggregateDevice";
constexpr char ioProcCreated[] = "AudioDeviceCreateIOProcID";
constexpr char started[] = "AudioDeviceStart";
constexpr char stopped[] = "AudioDeviceStop";
constexpr char ioProcDestroyed[] = "AudioDeviceDestroyIOProcID";
constexpr char aggregateDestroyed[] = "AudioHardwareDestroyAggregateDevice";
constexpr char tapDestroyed[] = "AudioHardwareDestroyProcessTap";

// Order of calls for a run that starts and stops normally. The three creations come first, then
// start and stop, then the teardowns in the reverse order of the creations.
const std::vector<std::string> fullLifecycle = {
    tapCreated, aggregateCreated, ioProcCreated,      started,
    stopped,    ioProcDestroyed,  aggregateDestroyed, tapDestroyed};

// One finished helper run: its exit status and outputs, the JSON records parsed from standard
// output, and the Core Audio calls read back from the scenario's calls file.
struct TapRun {
    ProcessResult result;
    // Only the standard-output lines that parse as JSON; other lines are dropped by collect().
    std::vector<nlohmann::json> records;
    // One entry per line of the calls file, in the order the simulation recorded them.
    std::vector<nlohmann::json> calls;

    // Gives one name per record, so that diagnostics and other record types can be checked in a
    // single ordered list. A stream_diagnostic record is named by its "name" field; every other
    // record is named by its "type".
    std::vector<std::string> recordNames() const {
        std::vector<std::string> names;
        for (const nlohmann::json& record : records) {
            names.push_back(record["type"] == "stream_diagnostic"
                                ? record["name"].get<std::string>()
                                : record["type"].get<std::string>());
        }
        return names;
    }
    // The creations and teardowns, in order; failed creations count only when they succeeded.
    std::vector<std::string> lifecycle() const {
        std::vector<std::string> names;
        for (const nlohmann::json& call : calls) {
            const std::string name = call["call"];
            // The prefix matches both AudioObjectGetPropertyData and
            // AudioObjectGetPropertyDataSize. These are queries, so they never belong to the
            // create/teardown sequence.
            if (name.starts_with("AudioObjectGetProperty"))
                continue;
            // A creation with a nonzero status made nothing, so it has no teardown to pair with.
            // Start, stop and teardown calls are kept whatever their status. For example, a failed
            // AudioDeviceStart still appears, and that failure case therefore expects the full
            // lifecycle.
            if ((name == tapCreated || name == aggregateCreated || name == ioProcCreated) &&
                call["status"] != 0) {
                continue;
            }
            names.push_back(name);
        }
        return names;
    }
    // Returns the first recorded call with that name. When there is none, it returns a
    // function-local static null value, so the reference stays valid after the loop and a missing
    // call fails the caller's comparisons.
    const nlohmann::json& firstCall(const std::string& name) const {
        for (const nlohmann::json& call : calls) {
            if (call["call"] == name)
                return call;
        }
        static const nlohmann::json none;
        return none;
    }
};

// Every scenario is written to its own numbered file in one temporary directory. The counter ties
// scenario-n.json to calls-n.jsonl, so that each run's recorded calls can be found again.
class TapCommandTest : public ::testing::Test {
  protected:
    // Increments the counter before reading callsPath(), so scenario n records into calls-n.jsonl.
    // Reading the path first would point this run at the previous scenario's calls file.
    std::string scenarioFile(nlohmann::json scenario) {
        ++scenarios_;
        scenario["recordCalls"] = callsPath();
        return directory_.writeFile("scenario-" + std::to_string(scenarios_) + ".json",
                                    scenario.dump());
    }
    // Built from the current counter, so it always names the most recently written scenario's
    // calls. A collect() must therefore happen before the next options() call writes another
    // scenario.
    std::string callsPath() const {
        return directory_.path() + "/calls-" + std::to_string(scenarios_) + ".jsonl";
    }

    // The helper finds its simulated machine through the NORVI_SIMULATION environment variable.
    // Each call writes a new scenario file and advances the counter.
    ProcessOptions options(const std::vector<std::string>& arguments,
                           const nlohmann::json& scenario) {
        ProcessOptions processOptions;
        processOptions.arguments = arguments;
        processOptions.environment["NORVI_SIMULATION"] = scenarioFile(scenario);
        return processOptions;
    }

    // Stream records are compact JSON, one per line. Lines that do not parse, such as the
    // pretty-printed lines of tap-access, are skipped. The calls file is parsed strictly, so a
    // malformed call line throws and fails the test.
    TapRun collect(ProcessResult result) {
        TapRun run;
        run.result = std::move(result);
        // Stream records are one per line; the pretty tap-access result is checked as text.
        for (const std::string& line : splitLines(run.result.standardOutput)) {
            // No parser callback and exceptions disabled: invalid input yields a discarded value
            // instead of throwing.
            nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_discarded())
                run.records.push_back(std::move(record));
        }
        // Reads the calls of the last scenario written, which is this run's as long as no other
        // options() call came in between.
        for (const std::string& line : splitLines(readFile(callsPath()))) {
            run.calls.push_back(nlohmann::json::parse(line));
        }
        return run;
    }

    // Runs the helper to completion. The default empty scenario still gets a recordCalls path
    // added by scenarioFile().
    TapRun run(const std::vector<std::string>& arguments,
               const nlohmann::json& scenario = nlohmann::json::object()) {
        return collect(runProcess(::norvi::testing::builtProgram("norvi-audio-helper"), options(arguments, scenario)));
    }

    TemporaryDirectory directory_;
    // Starts at 0, so the first scenario file is scenario-1.json.
    int scenarios_ = 0;
};

// Audio as fast as possible, a fixed amount of it: 20 cycles of 480 frames make two chunks.
const nlohmann::json twoChunks = {{"coreAudio", {{"realTime", false}, {"maximumIOCycles", 20}}}};

TEST_F(TapCommandTest, StreamsForItsDurationThenEndsInOrder) {
    // With twoChunks, the device delivers 20 × 480 = 9600 frames at 48 kHz. That is 3200 frames at
    // 16 kHz, or two chunks of 1600, however long the duration allows.
    const TapRun tap = run({"tap-stream", "--duration", "0.3"}, twoChunks);
    EXPECT_EQ(tap.result.exitStatus, 0);
    // However slow the machine, only chunks come between the started and the ended record.
    const std::vector<std::string> names = tap.recordNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front(), "stream_started");
    EXPECT_EQ(names.back(), "stream_ended");
    // Started, at most two chunks, ended. The simulated device stops cycling after 20 cycles, so
    // no third chunk can appear.
    EXPECT_LE(names.size(), 4u);
    for (std::size_t i = 1; i + 1 < names.size(); ++i) {
        EXPECT_EQ(names[i], "pcm_s16le");
    }
    // The first record is checked byte for byte, keys in alphabetical order. It describes the
    // tap's input as 48 kHz, two channels and 8 bytes per frame, and the output as 16 kHz mono.
    EXPECT_EQ(
        tap.result.standardOutput.substr(0, tap.result.standardOutput.find('\n')),
        "{\"command\":\"tap-stream\",\"inputFormat\":{\"bitsPerChannel\":32,\"bytesPerFrame\":8,"
        "\"bytesPerPacket\":8,\"channelsPerFrame\":2,\"formatFlags\":9,\"formatID\":\"lpcm\","
        "\"framesPerPacket\":1,\"sampleRate\":48000},\"outputChannels\":1,\"outputSampleRate\":"
        "16000,"
        "\"type\":\"stream_started\"}");
    // Only the first chunk is reported on standard error. The scenario plays nothing, so its peak
    // and rms are 0.0.
    EXPECT_EQ(tap.result.standardError,
              "tap-stream: emitted first PCM chunk frames=1600 peak=0.0 rms=0.0\n");
    EXPECT_THAT(tap.lifecycle(), ElementsAreArray(fullLifecycle));

    // Parameters the simulation recorded for the tap creation. A muteBehavior of 0 is what a run
    // without --mute gets, compared with 1 for --mute muted in the microphone test.
    const nlohmann::json& tapCall = tap.firstCall(tapCreated);
    EXPECT_EQ(tapCall["name"], "Norvi Process Tap Probe");
    EXPECT_EQ(tapCall["private"], true);
    EXPECT_EQ(tapCall["muteBehavior"], 0);
    EXPECT_EQ(tapCall["exclusive"], true);
    EXPECT_EQ(tapCall["mono"], false);
    const nlohmann::json& description = tap.firstCall(aggregateCreated)["description"];
    // nlohmann::json keeps object keys sorted, so this asserts the exact set of five keys, with no
    // microphone keys among them.
    std::vector<std::string> keys;
    for (const auto& [key, value] : description.items())
        keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("name", "private", "tapautostart", "taps", "uid"));
    EXPECT_EQ(description["name"], "Norvi Process Tap Aggregate");
    EXPECT_EQ(description["private"], true);
    EXPECT_EQ(description["tapautostart"], false);
    // The aggregate's single tap refers to the tap by the uuid recorded at its creation, with
    // drift set to true.
    EXPECT_EQ(description["taps"],
              nlohmann::json::parse(R"([{"drift":true,"uid":)" + tapCall["uuid"].dump() + "}]"));
    const std::string uid = description["uid"];
    EXPECT_THAT(uid, StartsWith("com.norvi.audio-helper.tap."));
    // The part after the prefix is always 36 characters long.
    EXPECT_EQ(uid.size(), std::string("com.norvi.audio-helper.tap.").size() + 36);
    // Uppercasing the whole UID and then restoring the 27-character prefix must give back the same
    // string. This shows the part after the prefix has no lowercase letters.
    EXPECT_EQ(uid, [&] {
        std::string upper = uid;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper.replace(0, 27, "com.norvi.audio-helper.tap.");
    }());

    // Each start makes a new aggregate UID.
    const TapRun again = run({"tap-stream", "--duration", "0.1"}, twoChunks);
    // The second run writes its own scenario and calls file, so the two UIDs come from separate
    // runs.
    EXPECT_NE(again.firstCall(aggregateCreated)["description"]["uid"], uid);
}

TEST_F(TapCommandTest, MicrophoneAddsItsDiagnosticsAndTheSubDevice) {
    // Real-time cycles: the first chunks come well after the signal handling is in place.
    nlohmann::json scenario = {{"coreAudio", nlohmann::json::object()}};
    scenario["coreAudio"]["plays"] = {{"signal", "sine"}, {"frequency", 440}, {"amplitude", 0.25}};
    RunningProcess helper(::norvi::testing::builtProgram("norvi-audio-helper"),
                          options({"tap-stream", "--microphone", "default", "--mute", "muted"}, scenario));
    // Five lines arrive before the signal: started, two microphone diagnostics and two chunks.
    ASSERT_TRUE(helper.waitForLines(5));
    helper.sendSignal(SIGTERM);
    const TapRun tap = collect(helper.wait());
    EXPECT_EQ(tap.result.exitStatus, 0);
    std::vector<std::string> names = tap.recordNames();
    // At least the five waited-for records plus the ended record. More chunks may have come in
    // between.
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(names.back(), "stream_ended");
    // Dropping the ended record and keeping the first five ignores however many extra chunks
    // arrived before the signal.
    names.pop_back();
    names.resize(5);
    EXPECT_THAT(names, ElementsAre("stream_started", "microphone_selected", "microphone_mix_format",
                                   "pcm_s16le", "pcm_s16le"));
    EXPECT_EQ(tap.records[1]["details"], nlohmann::json({{"name", "Built-in Microphone"}}));
    EXPECT_EQ(tap.records[2]["details"]["sampleRate"], "48000.0");
    // The microphone aggregate's stream formats, joined by " | ": a mono stream first, then a
    // stereo one.
    EXPECT_EQ(
        tap.records[2]["details"]["streams"],
        "formatID=lpcm sampleRate=48000.0 channels=1 bits=32 bytesPerFrame=4 bytesPerPacket=4 "
        "framesPerPacket=1 formatFlags=9 | formatID=lpcm sampleRate=48000.0 channels=2 bits=32 "
        "bytesPerFrame=8 bytesPerPacket=8 framesPerPacket=1 formatFlags=9");
    // The tap's sine reaches the mix: 0.25 shaped is about 0.245.
    EXPECT_NEAR(tap.records[3]["peak"].get<double>(), 0.245, 0.002);
    // --mute muted gives muteBehavior 1, where the default run gave 0.
    EXPECT_EQ(tap.firstCall(tapCreated)["muteBehavior"], 1);

    const nlohmann::json& description = tap.firstCall(aggregateCreated)["description"];
    // The five keys of the tap-only description, plus master and subdevices for the microphone.
    EXPECT_EQ(description.size(), 7u);
    EXPECT_EQ(description["master"], "BuiltInMicrophoneDevice");
    EXPECT_EQ(description["subdevices"],
              nlohmann::json::parse(R"([{"uid":"BuiltInMicrophoneDevice"}])"));
    EXPECT_THAT(tap.lifecycle(), ElementsAreArray(fullLifecycle));
}

TEST_F(TapCommandTest, EveryStartFailureIsReportedThenRaised) {
    // records lists what precedes stream_start_failed. lifecycle is the filtered call sequence,
    // where a failed creation does not count.
    struct Case {
        std::string name;
        nlohmann::json coreAudio;
        bool microphone;
        std::string message;
        std::vector<std::string> records;
        std::vector<std::string> lifecycle;
    };
    // A failure after the aggregate exists but before an IO callback is created: only the
    // aggregate and the tap are torn down, in reverse order.
    const std::vector<std::string> afterAggregate = {tapCreated, aggregateCreated,
                                                     aggregateDestroyed, tapDestroyed};
    // The IO callback creation succeeded but returned no ID, so it counts as created yet has no
    // destroy call to match it.
    const std::vector<std::string> afterIOProc = {tapCreated, aggregateCreated, ioProcCreated,
                                                  aggregateDestroyed, tapDestroyed};
    const std::vector<std::string> micRecords = {"stream_started", "microphone_selected"};
    // Statuses are given per call, or per property selector for property reads, as a number or as
    // a four-character string. The message shows the number, followed by the characters in quotes
    // for some values. Failures up to the tap format read come before stream_started, which
    // carries the tap's input format.
    const std::vector<Case> cases = {
        {"tap",
         {{"statuses", {{"AudioHardwareCreateProcessTap", "what"}}}},
         false,
         "AudioHardwareCreateProcessTap failed with OSStatus 2003329396 ('what').",
         {},
         {}},
        {"tap format",
         {{"statuses", {{"AudioObjectGetPropertyData", {{"tfmt", -50}}}}}},
         false,
         "AudioObjectGetPropertyData(tfmt) failed with OSStatus -50.",
         {},
         {tapCreated, tapDestroyed}},
        {"no microphone",
         {{"devices", nlohmann::json::array()}},
         true,
         "No microphone was found.",
         {"stream_started"},
         {tapCreated, tapDestroyed}},
        {"aggregate",
         {{"statuses", {{"AudioHardwareCreateAggregateDevice", 1}}}},
         false,
         "AudioHardwareCreateAggregateDevice failed with OSStatus 1.",
         {"stream_started"},
         {tapCreated, tapDestroyed}},
        {"nominal rate read",
         {{"statuses", {{"AudioObjectGetPropertyData", {{"nsrt", 1234}}}}}},
         true,
         "AudioObjectGetPropertyData(nsrt) failed with OSStatus 1234 ('1234').",
         micRecords,
         afterAggregate},
        {"no nominal rate",
         {{"aggregateSampleRate", 0}},
         true,
         "The microphone aggregate reported no sample rate.",
         micRecords,
         afterAggregate},
        {"stream list size",
         {{"statuses", {{"AudioObjectGetPropertyDataSize", {{"stm#", -50}}}}}},
         true,
         "AudioObjectGetPropertyDataSize(stm#) failed with OSStatus -50.",
         micRecords,
         afterAggregate},
        {"stream list",
         {{"statuses", {{"AudioObjectGetPropertyData", {{"stm#", -50}}}}}},
         true,
         "AudioObjectGetPropertyData(stm#) failed with OSStatus -50.",
         micRecords,
         afterAggregate},
        {"stream format",
         {{"statuses", {{"AudioObjectGetPropertyData", {{"sfmt", "nope"}}}}}},
         true,
         "AudioObjectGetPropertyData(sfmt) failed with OSStatus 1852797029 ('nope').",
         micRecords,
         afterAggregate},
        {"IO callback",
         {{"statuses", {{"AudioDeviceCreateIOProcID", -1}}}},
         false,
         "AudioDeviceCreateIOProcID failed with OSStatus -1.",
         {"stream_started"},
         {tapCreated, aggregateCreated, aggregateDestroyed, tapDestroyed}},
        {"no IO callback handle",
         {{"emptyIOProcID", true}},
         false,
         "AudioDeviceCreateIOProcID did not return an IOProc ID.",
         {"stream_started"},
         afterIOProc},
        {"start",
         {{"statuses", {{"AudioDeviceStart", "what"}}}},
         false,
         "AudioDeviceStart failed with OSStatus 2003329396 ('what').",
         {"stream_started"},
         fullLifecycle},
    };
    // Each case asks for 5 seconds, which every failure ends long before. Every case runs on its
    // own numbered scenario and calls file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"tap-stream", "--duration", "5"};
        if (c.microphone) {
            arguments.insert(arguments.end(), {"--microphone", "default"});
        }
        const TapRun tap = run(arguments, {{"coreAudio", c.coreAudio}});
        // A start failure exits with status 1. The same message appears on standard error and in
        // the failed record's details.
        EXPECT_EQ(tap.result.exitStatus, 1);
        EXPECT_EQ(tap.result.standardError, "norvi-audio-helper: " + c.message + "\n");
        std::vector<std::string> expected = c.records;
        expected.push_back("stream_start_failed");
        EXPECT_THAT(tap.recordNames(), ElementsAreArray(expected));
        // Guards the back() below, which would be undefined on an empty vector.
        ASSERT_FALSE(tap.records.empty());
        EXPECT_EQ(tap.records.back()["details"], nlohmann::json({{"message", c.message}}));
        EXPECT_THAT(tap.lifecycle(), ElementsAreArray(c.lifecycle));
    }
}

TEST_F(TapCommandTest, StartThatNeverReturnsIsGivenUpAfterTheTimeLimit) {
    // The simulated AudioDeviceStart never returns. The 0.5 s limit is what ends the run.
    const TapRun tap = run({"tap-stream", "--start-timeout", "0.5"},
                           {{"coreAudio", {{"startDelaySeconds", "forever"}}}});
    const std::string message =
        "AudioDeviceStart did not return within 0.5s. The tap aggregate may be waiting for active "
        "audio or may need "
        "a different read path.";
    // The start call was recorded when it began, so it shows in the lifecycle although it never
    // returned. Stop and the teardowns follow it.
    EXPECT_EQ(tap.result.exitStatus, 1);
    EXPECT_EQ(tap.result.standardError, "norvi-audio-helper: " + message + "\n");
    EXPECT_THAT(tap.recordNames(), ElementsAre("stream_started", "stream_start_failed"));
    EXPECT_EQ(tap.records.back()["details"]["message"], message);
    // Nothing is left behind: every creation has its teardown, in reverse order.
    EXPECT_THAT(tap.lifecycle(), ElementsAreArray(fullLifecycle));
}

// The reader going away ends a start that does not return as a signal does, whatever the
// time limit: gone before the first record (its write fails) or after it (nothing is written
// while the start waits, so only the output itself can tell).
TEST_F(TapCommandTest, AReaderGoneDuringABlockedStartEndsTheRunAtOnce) {
    // The run reports the failed write as an error and exits with status 1, rather than ending
    // quietly.
    const std::string gone = "norvi-audio-helper: Failed to write to standard output: Broken pipe\n";
    const nlohmann::json blockedStart = {{"coreAudio", {{"startDelaySeconds", "forever"}}}};
    // Every creation has its teardown; the start itself is never made when the run gave it up
    // before its thread got to the device.
    const auto expectCleanedUp = [](const TapRun& tap) {
        std::vector<std::string> expected = fullLifecycle;
        // When the run gave up before its start thread called the device, there is no start to
        // expect. Everything else must still come in order.
        if (std::ranges::count(tap.lifecycle(), started) == 0)
            std::erase(expected, started);
        EXPECT_THAT(tap.lifecycle(), ElementsAreArray(expected));
    };
    // An unlimited limit and a finite one. Neither may decide the outcome: the early run must not
    // time out, and the late run is given only 10 seconds.
    for (const std::string limit : {"inf", "3"}) {
        SCOPED_TRACE("--start-timeout " + limit);
        ProcessOptions before = options({"tap-stream", "--start-timeout", limit}, blockedStart);
        // Standard output is closed from the start, so the very first record write fails.
        before.stdoutClosed = true;
        const TapRun early = collect(runProcess(builtProgram("norvi-audio-helper"), before));
        EXPECT_FALSE(early.result.timedOut);
        EXPECT_EQ(early.result.exitStatus, 1);
        EXPECT_EQ(early.result.standardError, gone);
        expectCleanedUp(early);

        RunningProcess process(builtProgram("norvi-audio-helper"),
                               options({"tap-stream", "--start-timeout", limit}, blockedStart));
        // Waiting for the started record's text ensures the first write succeeded before the
        // reader goes away.
        ASSERT_TRUE(process.waitForOutput([](const std::string& output) {
            return output.find("stream_started") != std::string::npos;
        }));
        process.closeStdout();
        // With "inf" the start would block forever. Only noticing the closed output can end the
        // run within this bound.
        const TapRun late = collect(process.wait(std::chrono::seconds(10)));
        EXPECT_FALSE(late.result.timedOut);
        EXPECT_EQ(late.result.exitStatus, 1);
        EXPECT_EQ(late.result.standardError, gone);
        expectCleanedUp(late);
    }
}

TEST_F(TapCommandTest, StartTimeLimitIsWrittenBackAsAPlainDecimal) {
    const struct {
        const char* option;
        const char* written;
    } cases[] = {{"0.0001", "0.0001"}, {"2.5e-2", "0.025"}, {"0.00003", "0.00003"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const TapRun tap = run({"tap-stream", "--start-timeout", c.option},
                               {{"coreAudio", {{"startDelaySeconds", "forever"}}}});
        const std::string message = std::string("AudioDeviceStart did not return within ") +
                                    c.written +
                                    "s. The tap aggregate may be waiting for active audio or may "
                                    "need a different read path.";
        EXPECT_EQ(tap.result.exitStatus, 1);
        EXPECT_EQ(tap.result.standardError, "norvi-audio-helper: " + message + "\n");
        ASSERT_FALSE(tap.records.empty());
        EXPECT_EQ(tap.records.back()["details"]["message"], message);
    }
}

TEST_F(TapCommandTest, MixingRateIsWrittenAsAPlainDecimal) {
    const struct {
        double rate;
        const char* written;
    } cases[] = {{44100, "44100.0"}, {100000, "100000.0"}, {1000000, "1000000.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // maximumIOCycles 0 means no audio arrives, so the 0.1 s duration ends the run. The mix
        // format record is the third record, after started and microphone_selected.
        const TapRun tap =
            run({"tap-stream", "--microphone", "default", "--duration", "0.1"},
                {{"coreAudio",
                  {{"realTime", false}, {"maximumIOCycles", 0}, {"aggregateSampleRate", c.rate}}}});
        EXPECT_EQ(tap.result.exitStatus, 0);
        const std::vector<std::string> names = tap.recordNames();
        ASSERT_GE(names.size(), 3u);
        ASSERT_EQ(names[2], "microphone_mix_format");
        EXPECT_EQ(tap.records[2]["details"]["sampleRate"], std::string(c.written));
    }
}

// A tap that plays a looping float WAV file: at 48 kHz each output sample is every third frame,
// shaped on its own whatever the frames after it hold, and "rms" is the square root of
// sum(u * u) / n with u = v / 32767, added sample after sample.
TEST_F(TapCommandTest, ChunksCarryEachFrameAsShapedAndTheRmsOfItsSamples) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    // Each case is three input frames that yield one output sample. The first frame decides the
    // result: 0.25 gives 8027 whatever follows it, and an infinite first frame gives ±32111.
    const struct {
        float frames[3];
        std::int16_t sample;
    } cases[] = {
        {{0.25f, nan, 0.0f}, 8027},       {{0.25f, infinity, 0.0f}, 8027},
        {{0.25f, -infinity, 0.0f}, 8027}, {{-infinity, 0.25f, 0.0f}, -32111},
        {{infinity, 0.25f, 0.0f}, 32111}, {{-infinity, -infinity, 0.0f}, -32111},
    };
    std::string wav = "RIFF----WAVEfmt ";
    // Appends value in little-endian order, lowest byte first, using the given number of bytes.
    const auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            wav += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    // A 16-byte fmt chunk. Format tag 3 is IEEE float in the WAV standard, here with one channel
    // at 48000 Hz, 4 bytes per frame and 32 bits per sample.
    put(16, 4);
    put(3, 2);
    put(1, 2);
    put(48000, 4);
    put(48000 * 4, 4);
    put(4, 2);
    put(32, 2);
    wav += "data";
    // 6 cases × 3 frames × 4 bytes = 72 data bytes.
    put(static_cast<std::uint32_t>(std::size(cases) * 3 * 4), 4);
    for (const auto& c : cases) {
        // bit_cast writes each float's exact bits, NaN and infinities included.
        for (const float frame : c.frames)
            put(std::bit_cast<std::uint32_t>(frame), 4);
    }
    // Looping repeats the 18 frames, so a chunk of 1600 output samples cycles through the six
    // cases.
    const nlohmann::json scenario = {{"coreAudio",
                                      {{"plays",
                                        {{"signal", "wav"},
                                         {"path", directory_.writeFile("frames.wav", wav)},
                                         {"loop", true}}}}}};
    RunningProcess helper(::norvi::testing::builtProgram("norvi-audio-helper"), options({"tap-stream"}, scenario));
    // Waits for started and the first chunk before stopping the stream.
    ASSERT_TRUE(helper.waitForLines(2));
    helper.sendSignal(SIGTERM);
    const TapRun tap = collect(helper.wait());
    EXPECT_EQ(tap.result.exitStatus, 0);
    ASSERT_GE(tap.records.size(), 2u);
    const nlohmann::json& chunk = tap.records[1];
    ASSERT_EQ(chunk["type"], "pcm_s16le");
    const std::vector<std::uint8_t> bytes = decodeBase64(chunk["data"].get<std::string>());
    // 1600 samples of 16 bits each.
    ASSERT_EQ(bytes.size(), 3200u);
    // Every loop of the file gives one output sample per case, so sample n comes from case n mod
    // 6.
    for (std::size_t n = 0; n < 1600; ++n) {
        // Rebuilds each little-endian 16-bit sample from its low and high byte.
        const auto sample = static_cast<std::int16_t>(bytes[2 * n] | bytes[2 * n + 1] << 8);
        ASSERT_EQ(sample, cases[n % std::size(cases)].sample) << "case " << n % std::size(cases);
    }
    // The largest magnitude in the chunk is 32111, so the peak is 32111 / 32767.
    EXPECT_EQ(chunk["peak"].get<double>(), 32111 / 32767.0);
    // Summed exactly as integers, the squares would give 0.7138789823783445.
    EXPECT_EQ(chunk["rms"].get<double>(), 0.7138789823783458);
    // Standard error prints the same values at full double precision.
    EXPECT_EQ(tap.result.standardError,
              "tap-stream: emitted first PCM chunk frames=1600 peak=0.9799798577837459 "
              "rms=0.7138789823783458\n");
}

TEST_F(TapCommandTest, ExclusionListAsPassedToTheTap) {
    // The simulation assigns an object ID to each listed process, in this order.
    const nlohmann::json scenario = {{"coreAudio",
                                      {{"realTime", false},
                                       {"maximumIOCycles", 0},
                                       {"processes",
                                        {{{"pid", 4001}, {"bundleID", "com.example.player"}},
                                         {{"pid", 4002}, {"bundleID", "com.example.Player"}},
                                         {{"pid", 4003}, {"bundleID", "com.example.player.helper"}},
                                         {{"pid", 4004}, {"bundleID", "com.example.other"}}}}}}};
    // PIDs 0, 1 and -3 are below 2, 4004 is listed twice and 999999 matches no process. The bundle
    // IDs must match exactly: 4002 differs only in case and 4003 only by a suffix, and neither is
    // excluded.
    const TapRun tap =
        run({"tap-stream", "--duration", "0.1", "--exclude-pid", "0", "--exclude-pid", "1",
             "--exclude-pid", "-3", "--exclude-pid", "4004", "--exclude-pid", "4004",
             "--exclude-pid", "999999", "--exclude-bundle-id", "com.example.player",
             "--exclude-bundle-id", "com.example.other"},
            scenario);
    EXPECT_EQ(tap.result.exitStatus, 0);
    // Object IDs are handed out from 100 in order: the helper, its parent, then the scenario's.
    EXPECT_EQ(tap.firstCall(tapCreated)["processes"], nlohmann::json({100, 101, 105, 102}));
    // PIDs below 2 are never translated.
    std::vector<int> translated;
    for (const nlohmann::json& call : tap.calls) {
        // Each PID translation is a property read with selector id2p and the PID as qualifier.
        if (call["call"] == "AudioObjectGetPropertyData" && call["selector"] == "id2p") {
            translated.push_back(call["qualifier"]);
        }
    }
    // The helper's own PID first, then its parent (this test), then the options in order.
    ASSERT_EQ(translated.size(), 5u);
    EXPECT_THAT(std::vector<int>(translated.begin() + 1, translated.end()),
                ElementsAre(static_cast<int>(getpid()), 4004, 4004, 999999));
}

TEST_F(TapCommandTest, TerminationSignalEndsAStreamWithoutDuration) {
    for (const int signal : {SIGINT, SIGTERM}) {
        // No duration, so only the signals end the stream.
        RunningProcess helper(::norvi::testing::builtProgram("norvi-audio-helper"),
                              options({"tap-stream"}, nlohmann::json::object()));
        ASSERT_TRUE(helper.waitForLines(2));
        // The second signal, sent right after the first, must neither kill the process nor disturb
        // the ordered ending.
        helper.sendSignal(signal);
        helper.sendSignal(signal);
        const TapRun tap = collect(helper.wait());
        EXPECT_EQ(tap.result.exitStatus, 0);
        EXPECT_EQ(tap.recordNames().front(), "stream_started");
        EXPECT_EQ(tap.recordNames().back(), "stream_ended");
        EXPECT_THAT(tap.lifecycle(), ElementsAreArray(fullLifecycle));
    }
}

TEST_F(TapCommandTest, InfiniteDurationRunsUntilASignal) {
    RunningProcess helper(::norvi::testing::builtProgram("norvi-audio-helper"),
                          options({"tap-stream", "--duration", "inf"}, nlohmann::json::object()));
    // Started and the first chunk, so the stream is running when the signal arrives.
    ASSERT_TRUE(helper.waitForLines(2));
    helper.sendSignal(SIGTERM);
    const TapRun tap = collect(helper.wait());
    EXPECT_EQ(tap.result.exitStatus, 0);
    EXPECT_EQ(tap.recordNames().back(), "stream_ended");
}

// The host stops a capture with SIGTERM or SIGINT whatever options it gave: the first one ends the
// run in order, also while the device's start has not returned (however long its time limit).
TEST_F(TapCommandTest, TheFirstSignalEndsTheRunInOrderWithADurationAndDuringABlockedStart) {
    const struct {
        std::vector<std::string> arguments;
        bool blockedStart;
        int signal;
    } cases[] = {
        {{"tap-stream", "--duration", "30"}, false, SIGTERM},
        {{"tap-stream", "--duration", "30"}, false, SIGINT},
        {{"tap-stream"}, true, SIGTERM},
        {{"tap-stream", "--start-timeout", "inf"}, true, SIGINT},
        {{"tap-stream", "--start-timeout", "inf", "--duration", "30"}, true, SIGTERM},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::PrintToString(entry.arguments));
        nlohmann::json scenario = {{"coreAudio", nlohmann::json::object()}};
        if (entry.blockedStart)
            scenario["coreAudio"]["startDelaySeconds"] = "forever";
        RunningProcess helper(::norvi::testing::builtProgram("norvi-audio-helper"), options(entry.arguments, scenario));
        // The started record comes before the device's start.
        ASSERT_TRUE(helper.waitForLines(entry.blockedStart ? 1 : 2));
        helper.sendSignal(entry.signal);
        helper.sendSignal(entry.signal);
        // With a start that never returns and an unlimited time limit, only the signal can end the
        // run within these 10 seconds.
        const TapRun tap = collect(helper.wait(std::chrono::seconds(10)));
        EXPECT_FALSE(tap.result.timedOut);
        // The process exits on its own, with status 0, even after the second signal.
        EXPECT_EQ(tap.result.termSignal, 0);
        EXPECT_EQ(tap.result.exitStatus, 0);
        // No error was reported: messages from the helper itself begin with this prefix.
        EXPECT_THAT(tap.result.standardError, ::testing::Not(::testing::HasSubstr("norvi-audio-helper:")));
        ASSERT_FALSE(tap.records.empty());
        EXPECT_EQ(tap.recordNames().front(), "stream_started");
        EXPECT_EQ(tap.recordNames().back(), "stream_ended");
        // A start given up before its thread reached the device is never made; one that was made
        // comes before the teardown.
        std::vector<std::string> expected = fullLifecycle;
        if (entry.blockedStart && std::ranges::count(tap.lifecycle(), started) == 0)
            std::erase(expected, started);
        EXPECT_THAT(tap.lifecycle(), ElementsAreArray(expected));
    }
}

TEST_F(TapCommandTest, OlderSystemsAreRefusedBeforeAnything) {
    for (const std::string command : {"tap-stream", "tap-access"}) {
        // The simulated system version is below the one taps require.
        const TapRun tap = run({command}, {{"macosVersion", "14.1"}});
        EXPECT_EQ(tap.result.exitStatus, 1);
        EXPECT_EQ(tap.result.standardOutput, "");
        EXPECT_EQ(tap.result.standardError,
                  "norvi-audio-helper: Core Audio process taps require macOS 14.2 or newer.\n");
        // The refusal comes before any Core Audio call, and before any output.
        EXPECT_TRUE(tap.calls.empty());
    }
}

// A teardown the system refuses leaves the device calling the IO callback, which must then
// reach neither the probe nor the writer (both gone, or going): the stream ends in order, with
// its ended record last, and the process exits.
TEST_F(TapCommandTest, ATeardownThatFailsLeavesNothingForTheDeviceToReach) {
    // Cycles as fast as the device goes, so that it is calling while the stream stops.
    const nlohmann::json failingTeardown = {
        {"coreAudio",
         {{"realTime", false},
          {"statuses",
           {{"AudioDeviceStop", "nope"},
            {"AudioDeviceDestroyIOProcID", "nope"},
            {"AudioHardwareDestroyAggregateDevice", "nope"}}}}}};
    // The same failing teardown is checked with and without a microphone aggregate.
    for (const bool microphone : {false, true}) {
        SCOPED_TRACE(microphone ? "with the microphone" : "without the microphone");
        std::vector<std::string> arguments = {"tap-stream", "--duration", "0.3"};
        if (microphone)
            arguments.insert(arguments.end(), {"--microphone", "default"});
        const TapRun tap = run(arguments, failingTeardown);
        // Standard error is printed with the failure, to show why the run did not exit cleanly.
        EXPECT_EQ(tap.result.exitStatus, 0) << tap.result.standardError;
        const std::vector<std::string> names = tap.recordNames();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "stream_ended");
        // The ended record must appear exactly once, even while the device keeps calling after the
        // stream has stopped.
        EXPECT_EQ(std::count(names.begin(), names.end(), "stream_ended"), 1);
    }
    // tap-access goes through the same teardown and must still report access as granted, with
    // nothing on standard error.
    const TapRun access = run({"tap-access"}, failingTeardown);
    EXPECT_EQ(access.result.exitStatus, 0) << access.result.standardError;
    EXPECT_EQ(
        access.result.standardOutput,
        "{\n  \"granted\" : true,\n  \"requested\" : true,\n  \"type\" : \"tap_access\"\n}\n");
    EXPECT_EQ(access.result.standardError, "");
}

TEST_F(TapCommandTest, TapAccessReportsGrantedOrRefused) {
    const TapRun granted = run({"tap-access"});
    EXPECT_EQ(granted.result.exitStatus, 0);
    // tap-access prints one pretty-printed object with sorted keys, two-space indents and " : "
    // separators. collect() drops these lines, so the output is compared as text.
    EXPECT_EQ(
        granted.result.standardOutput,
        "{\n  \"granted\" : true,\n  \"requested\" : true,\n  \"type\" : \"tap_access\"\n}\n");
    // Checking access creates, starts, stops and tears down a full tap, just as a stream does.
    EXPECT_THAT(granted.lifecycle(), ElementsAreArray(fullLifecycle));

    const TapRun refused =
        run({"tap-access"},
            {{"coreAudio", {{"statuses", {{"AudioHardwareCreateProcessTap", "what"}}}}}});
    // A refused tap is a result, not an error: exit status 0, the message in the output, and
    // nothing on standard error.
    EXPECT_EQ(refused.result.exitStatus, 0);
    EXPECT_EQ(refused.result.standardOutput,
              "{\n  \"granted\" : false,\n  \"message\" : \"AudioHardwareCreateProcessTap failed "
              "with OSStatus "
              "2003329396 ('what').\",\n  \"requested\" : true,\n  \"type\" : \"tap_access\"\n}\n");
    EXPECT_EQ(refused.result.standardError, "");
}

}  // namespace
}  // namespace norvi::testing
