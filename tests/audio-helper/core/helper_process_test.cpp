/*
 * Runs the built norvi-audio-helper as a child process and checks its exit status, standard output
 * and standard error for help, command-line errors, the screen-access permission flow, scenario
 * validation, and standard output that is gone, closed or full. The NORVI_SIMULATION environment
 * variable selects the simulated platform: either the name "default" or the path of a JSON
 * scenario file that a test writes into a temporary directory. A scenario can also name a file
 * where the helper records the platform calls it made, and the test reads that file back.
 */
#include <gtest/gtest.h>

#include "audio-helper/core/usage_text.h"
#include "tests/support/process_runner.h"

namespace norvi::helper {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunningProcess;
using testing::runProcess;

// Starts the helper and waits for it to exit, with NORVI_SIMULATION set to "default" unless the
// test passes a scenario file path or std::nullopt instead.
ProcessResult runHelper(std::vector<std::string> arguments, std::optional<std::string> scenario = "default") {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment["NORVI_SIMULATION"] = std::move(scenario);
    return runProcess(::norvi::testing::builtProgram("norvi-audio-helper"), options);
}

// The expected usage text as a std::string, so tests can append "\n" to it or put an error line in
// front of it.
const std::string usage(usageText);

TEST(UsageText, Is1400BytesWithIndentedLines) {
    EXPECT_EQ(usage.size(), 1400u);
    EXPECT_NE(usage.back(), '\n');
    const auto lines = testing::splitLines(usage);
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[0], "Usage:");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "Notes:");
    for (std::size_t i : {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
        EXPECT_EQ(lines[i].substr(0, 2), "  ") << lines[i];
        EXPECT_NE(lines[i][2], ' ') << lines[i];
    }
    EXPECT_EQ(lines[15], "  mixes it with the system audio.");
}

// Each case starts with "help", "-h" or "--help" and is followed by arguments that would otherwise
// be errors. The help runs with no scenario at all, and must exit 0 with only the usage and a
// newline on standard output.
TEST(HelperProcess, HelpWordsPrintTheUsageWhateverFollows) {
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"help"}, {"-h", "--bogus"}, {"--help", "tap-stream", "--duration"}}) {
        const ProcessResult result = runHelper(arguments, std::nullopt);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardOutput, usage + "\n");
        EXPECT_EQ(result.standardError, "");
    }
}

// Command errors print the message, a blank line and the usage. These are a missing command or an
// unknown word, and matching is case-sensitive, so "Help" is unknown. Option errors print only
// their one line. An option word such as "--mute" is never taken as the value of "--duration".
// Values with a fraction, a sign, "nan" or a leading space are refused. When both target conflicts
// are present, the display/window one is reported.
TEST(HelperProcess, CommandLineErrorsGoToStandardErrorWithStatus1) {
    const struct {
        std::vector<std::string> arguments;
        std::string standardError;
    } cases[] = {
        {{}, "norvi-audio-helper: Missing command.\n\n" + usage},
        {{"bogus", "--duration", "1"}, "norvi-audio-helper: Unknown command: bogus\n\n" + usage},
        {{"Help"}, "norvi-audio-helper: Unknown command: Help\n\n" + usage},
        {{""}, "norvi-audio-helper: Unknown command: \n\n" + usage},
        {{"tap-stream", "--help"}, "norvi-audio-helper: Unknown option: --help\n"},
        {{"tap-stream", "--duration"}, "norvi-audio-helper: Missing value after --duration.\n"},
        {{"tap-stream", "--duration", "--mute"}, "norvi-audio-helper: Missing value after --duration.\n"},
        {{"tap-stream", "--exclude-pid", "1.5"}, "norvi-audio-helper: Invalid --exclude-pid value: 1.5\n"},
        {{"tap-stream", "--duration", "0"}, "norvi-audio-helper: Invalid --duration value: 0\n"},
        {{"tap-stream", "--duration", "-2"}, "norvi-audio-helper: Invalid --duration value: -2\n"},
        {{"sck-stream", "--duration", "nan"}, "norvi-audio-helper: Invalid --duration value: nan\n"},
        {{"sck-stream", "--mute", "loud"}, "norvi-audio-helper: Invalid --mute value: loud\n"},
        {{"sck-stream", "--display-id", "1", "--window-id", "2", "--use-picker"},
         "norvi-audio-helper: Use either --display-id or --window-id, not both.\n"},
        {{"sck-stream", "--use-picker", "--window-id", "2"},
         "norvi-audio-helper: Use either --use-picker or an explicit --display-id/--window-id target.\n"},
        {{"sck-stream", "--start-timeout", " 1"}, "norvi-audio-helper: Invalid --start-timeout value:  1\n"},
    };
    // Every case must fail with status 1 and leave standard output empty.
    for (const auto& c : cases) {
        const ProcessResult result = runHelper(c.arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, c.standardError);
    }
}

// Each scenario sets what the simulated preflight and request calls return; an empty object leaves
// preflight true. The request is made only after preflight answers false, and "granted" follows
// the last answer. The output is indented JSON with its keys in sorted order.
TEST(HelperProcess, ScreenAccessAsksOnlyWhenThePreflightSaysNo) {
    testing::TemporaryDirectory directory;
    const struct {
        const char* coreGraphics;
        std::string output;
        std::string calls;
    } cases[] = {
        {R"({})",
         "{\n  \"granted\" : true,\n  \"requested\" : false,\n  \"status\" : \"granted\",\n  \"type\" : \"screen_access\"\n}\n",
         R"({"call":"CGPreflightScreenCaptureAccess","result":true})" "\n"},
        {R"({"preflightScreenCaptureAccess": false, "requestScreenCaptureAccess": false})",
         "{\n  \"granted\" : false,\n  \"requested\" : true,\n  \"status\" : \"denied\",\n  \"type\" : \"screen_access\"\n}\n",
         R"({"call":"CGPreflightScreenCaptureAccess","result":false})" "\n"
         R"({"call":"CGRequestScreenCaptureAccess","result":false})" "\n"},
        {R"({"preflightScreenCaptureAccess": false})",
         "{\n  \"granted\" : true,\n  \"requested\" : true,\n  \"status\" : \"granted\",\n  \"type\" : \"screen_access\"\n}\n",
         R"({"call":"CGPreflightScreenCaptureAccess","result":false})" "\n"
         R"({"call":"CGRequestScreenCaptureAccess","result":true})" "\n"},
    };
    // Names both files of one case; it is read for the calls path and incremented only when naming
    // the scenario file, so the two files of a case share one number.
    int index = 0;
    for (const auto& c : cases) {
        const std::string calls = directory.path() + "/calls" + std::to_string(index) + ".jsonl";
        const std::string scenario = directory.writeFile(
            "scenario" + std::to_string(index++) + ".json",
            std::string(R"({"recordCalls": ")") + calls + R"(", "coreGraphics": )" + c.coreGraphics + "}");
        // Arguments after the command word are never looked at.
        const ProcessResult result = runHelper({"screen-access", "--bogus"}, scenario);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardOutput, c.output);
        EXPECT_EQ(result.standardError, "");
        // The recorded calls show, one JSON line per call, whether the request was made.
        EXPECT_EQ(testing::readFile(calls), c.calls);
    }
}

// The scenario reports macOS 14.1, so mic-watch must refuse with status 1 instead of starting.
TEST(HelperProcess, MicWatchIsGatedOnMacOS14Point2) {
    testing::TemporaryDirectory directory;
    const ProcessResult result =
        runHelper({"mic-watch"}, directory.writeFile("old.json", R"({"macosVersion": "14.1"})"));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "norvi-audio-helper: mic-watch requires macOS 14.2 or newer.\n");
}

// "preflight" is not a known key inside "coreGraphics", so loading fails and names the full dotted
// key and the scenario path; screen-access never runs.
TEST(HelperProcess, AnUnusableScenarioFailsBeforeTheCommandRuns) {
    testing::TemporaryDirectory directory;
    const std::string path = directory.writeFile("typo.json", R"({"coreGraphics": {"preflight": false}})");
    const ProcessResult result = runHelper({"screen-access"}, path);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "norvi-audio-helper: The simulation scenario \"" + path +
                                        "\" is not usable: Unknown scenario key \"coreGraphics.preflight\".\n");
}

// Values outside a key's range are refused at start-up like any other unusable scenario,
// naming the key and the range, before the command that would use them runs: none of them
// may crash the helper, allocate without bound or wait for ever.
TEST(HelperProcess, OutOfRangeScenarioValuesAreRefusedBeforeTheCommandRuns) {
    // The commands that read the keys under test, each with a 0.1 second duration.
    testing::TemporaryDirectory directory;
    const std::vector<std::string> tapStream{"tap-stream", "--duration", "0.1"};
    const std::vector<std::string> withMicrophone{"tap-stream", "--microphone", "default",
                                                  "--duration", "0.1"};
    const std::vector<std::string> pickerStream{"sck-stream", "--use-picker", "--duration", "0.1"};
    const struct {
        std::string scenario;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {R"({"coreAudio": {"tapFormat": {"channelsPerFrame": 4294967295}}})", tapStream,
         R"("coreAudio.tapFormat.channelsPerFrame" must be between 1 and 64.)"},
        {R"({"coreAudio": {"tapFormat": {"channelsPerFrame": 0}}})", tapStream,
         R"("coreAudio.tapFormat.channelsPerFrame" must be between 1 and 64.)"},
        {R"({"coreAudio": {"tapFormat": {"bitsPerChannel": 4000000000}}})", tapStream,
         R"("coreAudio.tapFormat.bitsPerChannel" must be 8, 16, 24, 32 or 64.)"},
        {R"({"coreAudio": {"tapFormat": {"sampleRate": -48000}}})", tapStream,
         R"("coreAudio.tapFormat.sampleRate" must be between 0 and 1000000 Hz.)"},
        {R"({"coreAudio": {"devices": [{"uid": "BuiltInMicrophoneDevice",
                                        "inputStreams": [{"channelsPerFrame": 4294967295}]}]}})",
         withMicrophone,
         R"("coreAudio.devices[0].inputStreams[0].channelsPerFrame" must be between 1 and 64.)"},
        {R"({"coreAudio": {"maximumIOCycles": 18446744073709551615}})", tapStream,
         R"("coreAudio.maximumIOCycles" must be between 0 and 1000000000000.)"},
        {R"({"coreAudio": {"ioCycleFrames": 1048577}})", tapStream,
         R"("coreAudio.ioCycleFrames" must be between 1 and 1048576.)"},
        {R"({"coreAudio": {"plays": {"signal": "wav", "path": ")" + directory.path() + R"("}}})",
         tapStream,
         R"("coreAudio.plays.path": the WAV file ")" + directory.path() + R"(" is a directory.)"},
        {R"({"screenCaptureKit": {"audio": {"framesPerBuffer": -1}}})", {"sck-stream"},
         R"("screenCaptureKit.audio.framesPerBuffer" must be between 1 and 1048576.)"},
        {R"({"screenCaptureKit": {"picker": {"after": 1e300}}})", pickerStream,
         R"("screenCaptureKit.picker.after" must be between 0 and 86400 seconds.)"},
        {R"({"screenCaptureKit": {"picker": {"after": -1}}})", pickerStream,
         R"("screenCaptureKit.picker.after" must be between 0 and 86400 seconds.)"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Puts the scenario JSON into any failure message from this iteration.
        SCOPED_TRACE(c.scenario);
        const std::string path =
            directory.writeFile("scenario" + std::to_string(index++) + ".json", c.scenario);
        const ProcessResult result = runHelper(c.arguments, path);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, "norvi-audio-helper: The simulation scenario \"" + path +
                                            "\" is not usable: " + c.message + "\n");
    }
    // A scenario that never ends is refused once it has grown past the limit.
    const ProcessResult endless = runHelper(tapStream, "/dev/zero");
    EXPECT_EQ(endless.exitStatus, 1);
    EXPECT_EQ(endless.standardError,
              "norvi-audio-helper: The simulation scenario \"/dev/zero\" is larger than 16777216 "
              "bytes.\n");
}

// A reader of standard output that goes away ends every command that writes records there:
// a stream stops as on SIGTERM (with or without a time limit), and each exits 1 saying why,
// instead of dying by SIGPIPE or writing into the void.
TEST(HelperProcess, StandardOutputThatIsGoneEndsTheCommandWithStatus1) {
    const std::string gone = "norvi-audio-helper: Failed to write to standard output: Broken pipe\n";
    const std::vector<std::string> commands[] = {
        {"tap-stream"}, {"tap-stream", "--duration", "600"}, {"sck-stream"}, {"sck-stream", "--duration", "600"},
        {"tap-access"}, {"screen-access"}};
    for (const std::vector<std::string>& arguments : commands) {
        // Streams run until stopped, while tap-access and screen-access write one record and exit.
        const bool streams = arguments.front().ends_with("-stream");
        ProcessOptions options;
        options.arguments = arguments;
        options.environment["NORVI_SIMULATION"] = "default";
        // A stream loses its reader after the started record, a permission command before its
        // only record.
        options.stdoutClosed = !streams;
        RunningProcess helper(::norvi::testing::builtProgram("norvi-audio-helper"), options);
        if (streams) {
            // Waits for the started record so the pipe closes while the stream runs; without
            // --duration the stream has no end of its own.
            ASSERT_TRUE(helper.waitForLines(1)) << arguments.front();
            helper.closeStdout();
        }
        const ProcessResult result = helper.wait();
        // A timeout would mean the stream kept running after losing its reader.
        EXPECT_FALSE(result.timedOut) << arguments.front();
        EXPECT_EQ(result.exitStatus, 1) << arguments.front();
        // Only the ending is compared because a stream may write other lines to standard error
        // first.
        EXPECT_TRUE(result.standardError.ends_with(gone)) << result.standardError;
    }
}

// Started with descriptor 1 closed, not a pipe nobody reads: the next descriptor the helper
// opens (an eventfd, the audio server's socket) would be given that number, and the records
// would go into it. A full device refuses them too, the usage text of help included.
TEST(HelperProcess, AClosedOrFullStandardOutputFailsEveryCommandAlike) {
    const std::vector<std::string> commands[] = {{"tap-stream", "--duration", "0.5"},
                                                 {"sck-stream", "--duration", "0.5"},
                                                 {"tap-access"},
                                                 {"screen-access"},
                                                 {"help"}};
    // In the shell, ">&-" closes descriptor 1 and ">/dev/full" makes each write fail with ENOSPC;
    // the second string is the expected error text.
    const std::pair<std::string, std::string> outputs[] = {{">&-", "Bad file descriptor"},
                                                           {">/dev/full", "No space left on device"}};
    for (const auto& [redirection, failure] : outputs) {
        for (const std::vector<std::string>& command : commands) {
            // sh -c runs exec with $0 set to the helper path and $@ to the command words appended
            // after it, so the redirection applies to the helper process itself.
            std::vector<std::string> arguments{"-c", "exec \"$0\" \"$@\" " + redirection,
                                               ::norvi::testing::builtProgram("norvi-audio-helper")};
            arguments.insert(arguments.end(), command.begin(), command.end());
            ProcessOptions options;
            options.arguments = arguments;
            options.environment["NORVI_SIMULATION"] = "default";
            const ProcessResult result = runProcess("/bin/sh", options);
            SCOPED_TRACE(command.front() + " " + redirection);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_TRUE(result.standardError.ends_with(
                "norvi-audio-helper: Failed to write to standard output: " + failure + "\n"))
                << result.standardError;
        }
    }
}

}  // namespace
}  // namespace norvi::helper
