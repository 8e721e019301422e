/*
 * Runs the built helper's "sck-stream" command end to end against a simulated ScreenCaptureKit,
 * described by a JSON scenario file that the NORVI_SIMULATION environment variable points to.
 * SckRun gives each run its own temporary directory. It writes the scenario with a "recordCalls"
 * path added, then reads back that JSON-lines log so tests can check which simulated framework
 * calls were made and with what arguments. recordKinds reduces standard output to an ordered list
 * of record types, and startFailedRecord builds the exact final line expected after a failed
 * start. The tests cover start failures, the content filter, the picker, stops by the system,
 * signals and a reader that closes its end.
 */
#include <csignal>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_runner.h"

namespace norvi::helper {
namespace {

using nlohmann::json;
using testing::ProcessOptions;
using testing::ProcessResult;

// Each instance owns a fresh temporary directory, so scenario files and call logs never carry over
// between runs; the loops below create a new SckRun on every iteration for this reason.
struct SckRun {
    testing::TemporaryDirectory directory;
    // Declared after directory, so directory is already constructed when its path is read here;
    // reordering these two members would read an unconstructed object.
    std::string callsPath = directory.path() + "/calls.jsonl";

    // The scenario is taken by value, so adding "recordCalls" leaves the caller's JSON untouched.
    // Caller arguments follow the subcommand, e.g. {"--duration","0.45"} becomes
    // {"sck-stream","--duration","0.45"}. Each call rewrites scenario.json in the same directory.
    ProcessOptions options(std::vector<std::string> arguments, json scenario = json::object()) {
        scenario["recordCalls"] = callsPath;
        ProcessOptions options;
        options.arguments = {"sck-stream"};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment["NORVI_SIMULATION"] = directory.writeFile("scenario.json", scenario.dump());
        return options;
    }
    // Blocks until the helper exits; tests that must signal or disconnect a live process build a
    // RunningProcess from options() instead.
    ProcessResult run(std::vector<std::string> arguments, json scenario = json::object()) {
        return testing::runProcess(::norvi::testing::builtProgram("norvi-audio-helper"), options(std::move(arguments), std::move(scenario)));
    }
    // Re-reads and parses the whole log on every call and keeps matching entries in log order; an
    // empty result means the call never happened, which some tests assert on.
    std::vector<json> calls(const std::string& name) const {
        std::vector<json> found;
        for (const std::string& line : testing::splitLines(testing::readFile(callsPath))) {
            json call = json::parse(line);
            if (call["call"] == name) found.push_back(call);
        }
        return found;
    }
};

// The record types on standard output, in order, with chunk runs folded into one "pcm_s16le".
std::vector<std::string> recordKinds(const std::string& output) {
    std::vector<std::string> kinds;
    for (const std::string& line : testing::splitLines(output)) {
        const json record = json::parse(line);
        std::string kind = record["type"];
        // Diagnostics are told apart by name, e.g. "stream_diagnostic:sck_picker_presented".
        if (kind == "stream_diagnostic") kind += ":" + record["name"].get<std::string>();
        // Only adjacent chunks fold: started, pcm, pcm, pcm, ended becomes started, pcm, ended,
        // while chunks separated by another record stay as separate entries.
        if (kind == "pcm_s16le" && !kinds.empty() && kinds.back() == kind) continue;
        kinds.push_back(kind);
    }
    return kinds;
}

// The helper writes "/" escaped.
std::string startFailedRecord(const std::string& message) {
    // Compared byte for byte with the helper's last line, so the key order and spacing that dump()
    // produces must match what the helper writes.
    std::string record =
        json({{"details", {{"message", message}}}, {"name", "stream_start_failed"}, {"type", "stream_diagnostic"}}).dump();
    // After inserting the backslash at `at`, the slash sits at at+1, so the search resumes at
    // at+2: "refused / denied." becomes "refused \/ denied.".
    for (std::size_t at = record.find('/'); at != std::string::npos; at = record.find('/', at + 2)) {
        record.insert(at, "\\");
    }
    return record;
}

TEST(SckStream, StartFailuresWriteTheirRecordsInOrderAndFail) {
    // Each case gives a scenario, extra arguments, the expected failure message and the records
    // written before the failure. The stream_start_failed record is appended to every case as the
    // last record.
    const struct {
        json scenario;
        std::vector<std::string> arguments;
        std::string message;
        std::vector<std::string> recordsBefore;
    } cases[] = {
        {{{"screenCaptureKit", {{"errors", {{"getShareableContent", "Content unavailable."}}}}}}, {},
         "Content unavailable.", {}},
        {{{"screenCaptureKit", {{"displays", json::array()}}}}, {},
         "ScreenCaptureKit did not report an available display.", {}},
        {{{"screenCaptureKit", {{"errors", {{"addAudioOutput", "No audio output."}}}}}}, {}, "No audio output.", {}},
        {{{"screenCaptureKit", {{"errors", {{"startCapture", "Capture refused / denied."}}}}}}, {},
         "Capture refused / denied.", {"stream_ended"}},
        {{{"screenCaptureKit", {{"picker", {{"outcome", "cancel"}, {"after", 0.25}}}}}}, {"--use-picker"},
         "ScreenCaptureKit selection was cancelled.",
         {"stream_started", "stream_diagnostic:sck_picker_presented", "pcm_s16le", "stream_ended"}},
        {{{"screenCaptureKit", {{"picker", {{"outcome", "fail"}, {"after", 0}, {"failMessage", "Picker broke."}}}}}},
         {"--use-picker"}, "Picker broke.", {"stream_started", "stream_diagnostic:sck_picker_presented", "stream_ended"}},
        {{{"screenCaptureKit", {{"errors", {{"updateContentFilter", "Filter refused."}}}}}}, {"--use-picker"},
         "Filter refused.", {"stream_started", "stream_diagnostic:sck_picker_presented", "pcm_s16le", "stream_ended"}},
    };
    // A start failure must exit with status 1. The failure diagnostic must be the final stdout
    // line, and stderr must end with the message prefixed by the program name.
    for (const auto& c : cases) {
        SckRun run;
        const ProcessResult result = run.run(c.arguments, c.scenario);
        EXPECT_EQ(result.exitStatus, 1) << c.message;
        std::vector<std::string> expected = c.recordsBefore;
        expected.push_back("stream_diagnostic:stream_start_failed");
        EXPECT_EQ(recordKinds(result.standardOutput), expected) << c.message;
        const auto lines = testing::splitLines(result.standardOutput);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), startFailedRecord(c.message));
        EXPECT_THAT(result.standardError, ::testing::EndsWith("norvi-audio-helper: " + c.message + "\n"));
    }
}

// The scenario offers displays 3 and 5 and names 5 as the main display, so the filter must use 5.
// The helper itself ("self") and its parent are excluded without being asked. pid 777 matches no
// application and adds nothing, and pid 4343 stays captured.
TEST(SckStream, ARunWithADurationCapturesTheChosenDisplayWithoutTheHelperAndItsHost) {
    SckRun run;
    const json scenario = {{"coreGraphics", {{"mainDisplayID", 5}}},
                           {"screenCaptureKit",
                            {{"displays", {3, 5}},
                             {"applications",
                              {{{"pid", "self"}, {"bundleId", "com.norvi.audio-helper"}},
                               {{"pid", "parent"}, {"bundleId", "com.norvi.host"}},
                               {{"pid", 4242}, {"bundleId", "com.example.music"}},
                               {{"pid", 4343}, {"bundleId", "com.example.chat"}},
                               {{"pid", 4444}, {"bundleId", "com.example.video"}}}},
                             {"specialAudioBuffers", {{{"index", 0}, {"kind", "invalid"}}}},
                             {"invalidScreenBuffersFirst", 1}}}};
    // "--exclude-pid" can be repeated. 4242 excludes the music app by pid, and "com.example.chat"
    // excludes the chat app by bundle id.
    const ProcessResult result =
        run.run({"--duration", "0.45", "--exclude-pid", "4242", "--exclude-bundle-id", "com.example.chat",
                 "--exclude-pid", "777"},
                scenario);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(recordKinds(result.standardOutput), (std::vector<std::string>{"stream_started", "pcm_s16le", "stream_ended"}));
    const auto lines = testing::splitLines(result.standardError);
    // Exactly five stderr lines. The two start lines come first; the remaining three may
    // interleave, hence Contains rather than fixed positions.
    ASSERT_EQ(lines.size(), 5u) << result.standardError;
    EXPECT_EQ(lines[0], "sck-stream: starting capture");
    EXPECT_EQ(lines[1], "sck-stream: capture started successfully");
    EXPECT_THAT(lines, ::testing::Contains("sck-stream: received first screen sample buffer"));
    EXPECT_THAT(lines, ::testing::Contains(
                           "sck-stream: received first audio sample buffer format=formatID=lpcm sampleRate=48000.0 "
                           "channels=2 bits=32 bytesPerFrame=4 bytesPerPacket=4 framesPerPacket=1 formatFlags=41 "
                           "samples=480"));
    EXPECT_THAT(lines, ::testing::Contains("sck-stream: emitted first PCM chunk frames=1600 peak=0.0 rms=0.0"));

    const auto filters = run.calls("SCStream.initWithFilter");
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0]["displayID"], 5);
    std::vector<std::string> excluded;
    for (const json& application : filters[0]["excludedApplications"]) excluded.push_back(application["bundleId"]);
    // Excluded applications appear in the scenario's application order, not the order of the
    // command-line options.
    EXPECT_EQ(excluded, (std::vector<std::string>{"com.norvi.audio-helper", "com.norvi.host", "com.example.music",
                                                  "com.example.chat"}));
    EXPECT_EQ(filters[0]["exceptingWindows"], json::array());
    // Configuration setters are recorded in call order, so this list also fixes the order in which
    // the helper applies them.
    EXPECT_EQ(filters[0]["configuration"],
              json::parse(R"([["setCapturesAudio:","YES"],["setExcludesCurrentProcessAudio:","YES"],)"
                          R"(["setQueueDepth:","3"],["setSampleRate:","48000"],["setChannelCount:","2"],)"
                          R"(["setWidth:","2"],["setHeight:","2"],["setMinimumFrameInterval:","1/30"]])"));
    EXPECT_EQ(run.calls("SCShareableContent.getShareableContent")[0]["onScreenWindowsOnly"], true);
    EXPECT_EQ(run.calls("SCShareableContent.getShareableContent")[0]["excludingDesktopWindows"], false);
}

// The run still exits 0 when the first audio buffer has no format description. The first-buffer
// line then reports "format=unknown", and a separate line reports the missing linear PCM
// description.
TEST(SckStream, AFirstAudioBufferWithoutAFormatSaysSo) {
    SckRun run;
    const ProcessResult result =
        run.run({"--duration", "0.2"}, {{"screenCaptureKit", {{"specialAudioBuffers", {{{"index", 0}, {"kind", "noFormatDescription"}}}}}}});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(result.standardError,
                ::testing::HasSubstr("sck-stream: received first audio sample buffer format=format=unknown samples=480\n"));
    EXPECT_THAT(result.standardError,
                ::testing::HasSubstr("sck-stream: audio sample buffer was missing a linear PCM format description\n"));
}

// The simulated picker selects display 9 after 0.2 s. The running stream is switched through
// exactly one updateContentFilter call, and no second start record appears.
TEST(SckStream, ThePickerSwitchesTheRunningStreamWithoutASecondStart) {
    SckRun run;
    const ProcessResult result =
        run.run({"--use-picker", "--duration", "0.5", "--exclude-bundle-id", "com.example.chat", "--exclude-pid", "4242"},
                {{"screenCaptureKit",
                  {{"picker", {{"after", 0.2}, {"selectDisplayID", 9}}},
                   {"applications",
                    {{{"pid", "self"}, {"bundleId", "com.norvi.audio-helper"}},
                     {{"pid", "parent"}, {"bundleId", "com.norvi.host"}},
                     {{"pid", 4242}, {"bundleId", "com.example.music"}},
                     {{"pid", 4343}, {"bundleId", "com.example.video"}}}}}}});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(recordKinds(result.standardOutput),
              (std::vector<std::string>{"stream_started", "stream_diagnostic:sck_picker_presented", "pcm_s16le",
                                        "stream_ended"}));
    EXPECT_THAT(result.standardError, ::testing::HasSubstr("sck-stream: presenting native ScreenCaptureKit picker\n"));
    EXPECT_THAT(result.standardError, ::testing::HasSubstr("sck-stream: picker selected style=2\n"));
    const auto updates = run.calls("SCStream.updateContentFilter");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["displayID"], 9);
    // Two setConfiguration calls: the first carries the excluded bundle ids (self, host, the app
    // of pid 4242 and the bundle excluded by id), the second clears it to null.
    // setMaximumStreamCount likewise goes from 1 to null.
    const auto configurations = run.calls("SCContentSharingPicker.setConfiguration");
    ASSERT_EQ(configurations.size(), 2u);
    EXPECT_EQ(configurations[0]["configuration"],
              json::parse(R"({"allowedPickerModes":16,"allowsChangingSelectedContent":false,"excludedBundleIDs":)"
                          R"(["com.norvi.audio-helper","com.norvi.host","com.example.music","com.example.chat"]})"));
    EXPECT_EQ(configurations[1]["configuration"], nullptr);
    const auto counts = run.calls("SCContentSharingPicker.setMaximumStreamCount");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0]["count"], 1);
    EXPECT_EQ(counts[1]["count"], nullptr);
    EXPECT_EQ(run.calls("SCContentSharingPicker.removeObserver").size(), 1u);
    EXPECT_EQ(run.calls("SCContentSharingPicker.presentPickerForStream")[0]["style"], 2);
}

// The stream stops itself at 0.3 s. Finishing in under 10 s shows the 60 s duration was not waited
// out, and the run still ends with status 0 and a stream_ended record.
TEST(SckStream, AStreamThatStopsByItselfEndsTheRunAtOnceInBothModes) {
    for (std::vector<std::string> arguments : {std::vector<std::string>{"--duration", "60"}, std::vector<std::string>{}}) {
        SckRun run;
        const auto started = std::chrono::steady_clock::now();
        const ProcessResult result = run.run(
            arguments, {{"screenCaptureKit", {{"stopWithErrorAfter", 0.3}, {"stopWithErrorMessage", "Display went away."}}}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(recordKinds(result.standardOutput),
                  (std::vector<std::string>{"stream_started", "pcm_s16le", "stream_ended"}));
        EXPECT_THAT(result.standardError, ::testing::HasSubstr("sck-stream: stream stopped with error: Display went away.\n"));
        // The final stop finds no stream left to stop.
        EXPECT_TRUE(run.calls("SCStream.stopCapture").empty());
    }
}

TEST(SckStream, ATerminationSignalEndsARunWithoutDuration) {
    // An infinite duration sets no time limit: the run waits for a signal.
    for (const auto& [signal, arguments] : {std::pair{SIGTERM, std::vector<std::string>{}},
                                            std::pair{SIGINT, std::vector<std::string>{"--duration", "inf"}}}) {
        SckRun run;
        testing::RunningProcess process(::norvi::testing::builtProgram("norvi-audio-helper"), run.options(arguments));
        // Three output lines mean capture is running before the first signal is sent.
        ASSERT_TRUE(process.waitForLines(3));
        process.sendSignal(signal);
        // The other signal follows at once. A zero termSignal and a single stopCapture show that
        // the second signal neither kills the process nor stops the stream twice.
        process.sendSignal(signal == SIGTERM ? SIGINT : SIGTERM);
        const ProcessResult result = process.wait();
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.termSignal, 0);
        const auto kinds = recordKinds(result.standardOutput);
        EXPECT_EQ(kinds, (std::vector<std::string>{"stream_started", "pcm_s16le", "stream_ended"}));
        EXPECT_EQ(run.calls("SCStream.stopCapture").size(), 1u);
    }
}

// The picker's clean-up ran once the pick was given up: observer removed, configuration
// cleared, maximum stream count reset.
void expectPickerCleanedUp(const SckRun& run) {
    EXPECT_EQ(run.calls("SCContentSharingPicker.removeObserver").size(), 1u);
    const auto configurations = run.calls("SCContentSharingPicker.setConfiguration");
    ASSERT_EQ(configurations.size(), 2u);
    EXPECT_EQ(configurations[1]["configuration"], nullptr);
    const auto counts = run.calls("SCContentSharingPicker.setMaximumStreamCount");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[1]["count"], nullptr);
}

// With outcome "none" the picker never answers. SIGTERM is sent once its presented diagnostic is
// visible, and the run must end normally rather than as a failed start.
TEST(SckStream, ASignalWhileThePickerIsOpenStopsTheStreamNormallyAndCleansUpThePicker) {
    SckRun run;
    testing::RunningProcess process(::norvi::testing::builtProgram("norvi-audio-helper"),
                                    run.options({"--use-picker"}, {{"screenCaptureKit", {{"picker", {{"outcome", "none"}}}}}}));
    ASSERT_TRUE(process.waitForOutput(
        [](const std::string& output) { return output.find("sck_picker_presented") != std::string::npos; }));
    process.sendSignal(SIGTERM);
    const ProcessResult result = process.wait();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(recordKinds(result.standardOutput).back(), "stream_ended");
    EXPECT_THAT(result.standardOutput, ::testing::Not(::testing::HasSubstr("stream_start_failed")));
    expectPickerCleanedUp(run);
}

// The system stopping the stream ends a pending pick and the run at once, whenever it comes: while
// the picker is open, or right at the start, before the picker is shown.
TEST(SckStream, AStopByTheSystemEndsAPendingPickAndTheRun) {
    // Two stop times times two argument sets give four runs. A stop at 0.0 can arrive before the
    // picker is set up.
    for (const double stopAfter : {0.1, 0.0}) {
        for (std::vector<std::string> arguments : {std::vector<std::string>{"--use-picker"},
                                                   std::vector<std::string>{"--use-picker", "--duration", "60"}}) {
            SCOPED_TRACE(::testing::PrintToString(arguments) + " stop after " + std::to_string(stopAfter));
            SckRun run;
            // The lambda keeps the RunningProcess inside its own scope, so the process object is
            // gone before the result is examined.
            const ProcessResult result = [&] {
                testing::RunningProcess process(
                    ::norvi::testing::builtProgram("norvi-audio-helper"),
                    run.options(arguments, {{"screenCaptureKit",
                                             {{"stopWithErrorAfter", stopAfter}, {"picker", {{"outcome", "none"}}}}}}));
                return process.wait(std::chrono::seconds(10));
            }();
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.exitStatus, 0);
            // A stop before the start's completion leaves no started record; when there is one,
            // it is the first.
            const auto kinds = recordKinds(result.standardOutput);
            ASSERT_FALSE(kinds.empty());
            EXPECT_EQ(kinds.back(), "stream_ended");
            EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stream_ended"), 1);
            // The bool converts to 0 or 1, so a stream_started record is allowed at most once and
            // only in first position.
            EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stream_started"), kinds.front() == "stream_started");
            // No program-name-prefixed line means the stop by the system is not reported as a
            // fatal error.
            EXPECT_THAT(result.standardError, ::testing::Not(::testing::HasSubstr("norvi-audio-helper:")));
            EXPECT_THAT(result.standardError,
                        ::testing::HasSubstr("sck-stream: stream stopped with error: The stream was stopped by the system.\n"));
            // Picker clean-up is checked only when an observer was added, since a stop at 0.0 may
            // end the run before that.
            if (!run.calls("SCContentSharingPicker.addObserver").empty()) expectPickerCleanedUp(run);
        }
    }
}

TEST(SckStream, AReaderThatGoesAwayWhileThePickerIsOpenEndsTheRunWithStatus1) {
    SckRun run;
    testing::RunningProcess process(::norvi::testing::builtProgram("norvi-audio-helper"),
                                    run.options({"--use-picker"}, {{"screenCaptureKit", {{"picker", {{"outcome", "none"}}}}}}));
    ASSERT_TRUE(process.waitForOutput(
        [](const std::string& output) { return output.find("sck_picker_presented") != std::string::npos; }));
    // Closing the reader's end makes the helper's next stdout write fail with a broken pipe. That
    // failure must give status 1 and still leave the picker cleaned up.
    process.closeStdout();
    const ProcessResult result = process.wait(std::chrono::seconds(10));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(result.standardError.ends_with("norvi-audio-helper: Failed to write to standard output: Broken pipe\n"))
        << result.standardError;
    expectPickerCleanedUp(run);
}

// With audio as fast as the reader takes it, records come in their order and nothing is lost
// at either end of the stream: the started record and its standard-error line come first, and
// every buffer delivered before the system's stop (1000 buffers of 480 frames: 100 chunks) is
// recorded before the ended record.
TEST(SckStream, FastAudioIsRecordedWholeBetweenTheStartedAndTheEndedRecord) {
    // Repeated ten times because losing or reordering records at the stream's ends would depend on
    // timing.
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE(attempt);
        SckRun run;
        const ProcessResult result =
            run.run({}, {{"screenCaptureKit", {{"audio", {{"realTime", false}}}, {"stopWithErrorAfter", 10}}}});
        EXPECT_EQ(result.exitStatus, 0);
        const auto lines = testing::splitLines(result.standardOutput);
        // 102 lines: one stream_started, 100 chunk records and one stream_ended, with no other
        // records.
        ASSERT_EQ(lines.size(), 102u);
        EXPECT_EQ(json::parse(lines.front())["type"], "stream_started");
        EXPECT_EQ(json::parse(lines.back())["type"], "stream_ended");
        const auto errors = testing::splitLines(result.standardError);
        ASSERT_GE(errors.size(), 3u);
        EXPECT_EQ(errors[0], "sck-stream: starting capture");
        EXPECT_EQ(errors[1], "sck-stream: capture started successfully");
    }
}

// The same signal is sent twice. The first ends the 30 s run in order with a final stream_ended;
// the second must not kill the process or cause a second stopCapture.
TEST(SckStream, TheFirstSignalEndsARunWithADurationInOrder) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SckRun run;
        testing::RunningProcess process(::norvi::testing::builtProgram("norvi-audio-helper"), run.options({"--duration", "30"}));
        ASSERT_TRUE(process.waitForLines(2));
        process.sendSignal(signal);
        process.sendSignal(signal);
        const ProcessResult result = process.wait(std::chrono::seconds(10));
        EXPECT_EQ(result.termSignal, 0);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(recordKinds(result.standardOutput).back(), "stream_ended");
        EXPECT_EQ(run.calls("SCStream.stopCapture").size(), 1u);
    }
}

}  // namespace
}  // namespace norvi::helper
