// The stream commands over many seeds. Each seed chooses a command, a way to end the run and a
// seeded timing of the simulated platform, so that every platform event moves a little earlier
// or later from one seed to the next. Whatever the timing, a run must keep the stream's contract:
// started first, ended last and once, every delivered chunk recorded, the right status and
// messages, an end within 5 s of its cause and every platform object released in order.
//
// NORVI_STRESS_SEED=N runs seed N alone; NORVI_STRESS_SEEDS=COUNT runs seeds from
// NORVI_STRESS_FIRST_SEED (default 0) on. A failing seed is reported with how to run it again.

#include <sys/types.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/base64_decode.h"
#include "tests/support/process_runner.h"
#include "tests/support/stress_seeds.h"

namespace norvi::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// seed % 3 spreads the seeds over these. Both ScreenCaptureKit variants run sck-stream; the picker
// one adds --use-picker.
enum class Command { tapStream, sckStream, sckStreamWithPicker };
// How a run is brought to its end. Duration, signal and systemStop are the normal ends, which must
// exit 0 with stream_ended last. The rest must exit 1 and write a failure message on standard
// error.
enum class Ending {
    duration,
    signal,
    systemStop,
    pickerCancel,
    pickerFail,
    readerGone,
    startLimit
};

const char* endingName(Ending ending) {
    switch (ending) {
        case Ending::duration:
            return "the duration";
        case Ending::signal:
            return "a signal";
        case Ending::systemStop:
            return "a stop by the system";
        case Ending::pickerCancel:
            return "the picker cancelled";
        case Ending::pickerFail:
            return "the picker failing";
        case Ending::readerGone:
            return "the reader going away";
        case Ending::startLimit:
            return "the start's time limit";
    }
    return "?";
}

// Expected verbatim: the picker failure after "norvi-audio-helper: " and in stream_start_failed,
// and the system stop in sck-stream's "stream stopped with error" line.
constexpr char pickerFailMessage[] = "The content-sharing picker could not start.";
constexpr char systemStopMessage[] = "The stream was stopped by the system.";

// One seed's run: what the helper is asked, what the machine does and how the run ends.
struct Plan {
    std::uint64_t seed = 0;
    Command command = Command::tapStream;
    Ending ending = Ending::duration;
    // Passed as --duration when set; unset, the command runs until something else ends it.
    std::optional<double> duration;
    // Upper bound of the simulated platform's seeded delays, in seconds; zero keeps every event on
    // time.
    double maximumDelay = 0;
    // Written to the scenario as realTime = !fast, for Core Audio and ScreenCaptureKit audio
    // alike.
    bool fast = true;
    // Caps the simulated delivery: Core Audio IO cycles for tap-stream, audio buffers for
    // sck-stream.
    std::optional<int> maximumBuffers;
    // tap-stream: a start that blocks for this long ("forever" when null), and its time limit.
    std::optional<json> startDelay;
    std::optional<double> startLimit;
    // tap-stream: the system refuses to stop the device and to release the callback and the
    // aggregate, so the device goes on calling while and after the run stops.
    bool failingTeardown = false;
    // sck-stream: the system's stop after this much audio.
    std::optional<double> stopAfter;
    // One of select, cancel, fail or none. It is given to the simulated picker, which answers
    // pickerAfter seconds after it is presented.
    std::string pickerOutcome = "select";
    // A further picker callback after the first one, drawn only when the first outcome is not
    // none.
    std::optional<std::string> pickerSecondCallback;
    double pickerAfter = 0.1;
    // Signal or reader gone: at start-up (0 lines) or after this many lines, then a pause.
    std::size_t linesBefore = 0;
    // Waited after linesBefore is reached and before the cause, which shifts the cause within the
    // run.
    std::chrono::microseconds pause{0};
    int signal = SIGTERM;
    // When set, the other termination signal follows the first at once.
    bool secondSignal = false;

    // Every choice comes from one Draw seeded with the seed, in a fixed order, so a seed names one
    // plan and a failing seed can be run again as it was.
    static Plan draw(std::uint64_t seed) {
        Draw draw(seed);
        Plan plan;
        plan.seed = seed;
        // Seeds 0, 3, 6 run tap-stream; 1, 4 run sck-stream; and 2, 5 run sck-stream with the
        // picker.
        plan.command = static_cast<Command>(seed % 3);
        plan.maximumDelay = draw.among({0.0, 0.0002, 0.001, 0.003, 0.01});
        plan.fast = !draw.oneIn(3);
        switch (plan.command) {
            case Command::tapStream:
                // Ending::signal fills two of the five entries.
                plan.ending = draw.among({Ending::duration, Ending::signal, Ending::signal,
                                          Ending::readerGone, Ending::startLimit});
                break;
            case Command::sckStream:
                plan.ending = draw.among(
                    {Ending::duration, Ending::signal, Ending::systemStop, Ending::readerGone});
                break;
            case Command::sckStreamWithPicker:
                plan.ending =
                    draw.among({Ending::duration, Ending::signal, Ending::systemStop,
                                Ending::readerGone, Ending::pickerCancel, Ending::pickerFail});
                break;
        }
        // A duration that only ends the run when it is the way to end it.
        plan.duration = plan.ending == Ending::duration ? std::optional(draw.between(5, 60) / 100.0)
                        : draw.oneIn(2)                 ? std::optional(30.0)
                                                        : std::nullopt;
        // A known amount of audio where the end does not depend on audio still coming; the
        // seeded delays of every delivery stay within a few tenths of a second in all.
        if ((plan.ending == Ending::duration || plan.ending == Ending::pickerCancel ||
             plan.ending == Ending::pickerFail) &&
            plan.fast && draw.oneIn(2)) {
            // Caps the buffers so their seeded delays add up to about 0.5 s. A maximum delay of
            // 0.003 s gives 166 buffers, 0.01 s gives 50, and no delay gives the cap of 400.
            const int budget =
                plan.maximumDelay > 0 ? static_cast<int>(0.5 / plan.maximumDelay) : 400;
            plan.maximumBuffers = draw.between(0, std::min(400, budget));
        }
        if (plan.command == Command::tapStream) {
            // A start that never returns, ended by a limit of 0.1 to 0.3 s, is the startLimit
            // case. Signal and reader-gone runs get such a start half the time. Other runs get a
            // finite start delay of 0 to 0.2 s one time in four.
            if (plan.ending == Ending::startLimit) {
                plan.startDelay = json("forever");
                plan.startLimit = draw.among({0.1, 0.2, 0.3});
            } else if ((plan.ending == Ending::signal || plan.ending == Ending::readerGone) &&
                       draw.oneIn(2)) {
                plan.startDelay = json("forever");
            } else if (draw.oneIn(4)) {
                plan.startDelay = json(draw.between(0, 20) / 100.0);
            }
        }
        if (plan.ending == Ending::systemStop) {
            // The system stops the stream after 0 to 1.5 s of audio when fast, and after 0 to 0.4
            // s otherwise.
            plan.stopAfter = draw.between(0, plan.fast ? 150 : 40) / 100.0;
        }
        if (plan.command == Command::sckStreamWithPicker) {
            // The picker answers 0 to 0.25 s after it is presented.
            plan.pickerAfter = draw.between(0, 25) / 100.0;
            switch (plan.ending) {
                case Ending::pickerCancel:
                    plan.pickerOutcome = "cancel";
                    break;
                case Ending::pickerFail:
                    plan.pickerOutcome = "fail";
                    break;
                case Ending::duration:
                    // The duration is waited for once the pick is over.
                    plan.pickerOutcome = "select";
                    break;
                default:
                    // Endings that do not come from the picker leave its answer to the draw.
                    plan.pickerOutcome = draw.among<std::string>({"select", "none"});
                    break;
            }
            if (plan.pickerOutcome != "none" && draw.oneIn(4)) {
                plan.pickerSecondCallback = draw.among<std::string>({"select", "cancel", "fail"});
            }
        }
        if (plan.ending == Ending::signal || plan.ending == Ending::readerGone) {
            const bool blockedStart = plan.startDelay == json("forever");
            // Without a blocked start, the cause comes at start-up or after up to 4 lines. A start
            // that never returns gets 0 or 1 lines for reader-gone runs and exactly 1 for signals.
            plan.linesBefore = !blockedStart                       ? static_cast<std::size_t>(draw.between(0, 4))
                               : plan.ending == Ending::readerGone ? static_cast<std::size_t>(draw.between(0, 1))
                                                                   : 1;
            // About half of the reader-gone runs drawn at start-up are moved to after the first
            // line.
            if (plan.ending == Ending::readerGone && plan.linesBefore == 0 && !draw.oneIn(2)) {
                plan.linesBefore = 1;
            }
            // No pause about one run in three; otherwise 1 to 5000 µs.
            plan.pause = std::chrono::microseconds(draw.oneIn(3) ? 0 : draw.between(1, 5000));
            plan.signal = draw.oneIn(2) ? SIGINT : SIGTERM;
            plan.secondSignal = draw.oneIn(3);
        }
        // Only tap-stream has a teardown that can fail, in about one run in four.
        plan.failingTeardown = plan.command == Command::tapStream && draw.oneIn(4);
        return plan;
    }

    // The endings after which check expects status 0, exactly one stream_ended as the last record
    // and no failure line.
    bool normalEnd() const {
        return ending == Ending::duration || ending == Ending::signal ||
               ending == Ending::systemStop;
    }
    // True for both ScreenCaptureKit variants, which share the command name sck-stream.
    bool sck() const { return command != Command::tapStream; }
    std::string commandName() const { return sck() ? "sck-stream" : "tap-stream"; }

    // A picker run with 0.37 s gives sck-stream --use-picker --duration 0.37; the numbers are
    // written as JSON dumps them.
    std::vector<std::string> arguments() const {
        std::vector<std::string> arguments{commandName()};
        if (command == Command::sckStreamWithPicker) {
            arguments.push_back("--use-picker");
        }
        if (duration) {
            arguments.insert(arguments.end(), {"--duration", json(*duration).dump()});
        }
        if (startLimit) {
            arguments.insert(arguments.end(), {"--start-timeout", json(*startLimit).dump()});
        }
        return arguments;
    }

    // The helper finds this file through NORVI_SIMULATION, and the simulation writes the platform
    // calls to callsPath as JSON lines, which execute reads back. tap-stream gets a coreAudio
    // section and the sck commands a screenCaptureKit one; options left unset are omitted.
    json scenario(const std::string& callsPath) const {
        json scenario = {{"recordCalls", callsPath},
                         {"timing", {{"seed", seed}, {"maximumDelaySeconds", maximumDelay}}}};
        if (!sck()) {
            json& coreAudio = scenario["coreAudio"] = {{"realTime", !fast}};
            if (maximumBuffers) {
                coreAudio["maximumIOCycles"] = *maximumBuffers;
            }
            if (startDelay) {
                coreAudio["startDelaySeconds"] = *startDelay;
            }
            if (failingTeardown) {
                coreAudio["statuses"] = {{"AudioDeviceStop", "nope"},
                                         {"AudioDeviceDestroyIOProcID", "nope"},
                                         {"AudioHardwareDestroyAggregateDevice", "nope"}};
            }
            return scenario;
        }
        json& sck = scenario["screenCaptureKit"] = {{"audio", {{"realTime", !fast}}}};
        if (maximumBuffers) {
            sck["audio"]["maximumBuffers"] = *maximumBuffers;
        }
        if (stopAfter) {
            sck["stopWithErrorAfter"] = *stopAfter;
        }
        if (command == Command::sckStreamWithPicker) {
            sck["picker"] = {{"outcome", pickerOutcome}, {"after", pickerAfter}};
            if (pickerSecondCallback) {
                sck["picker"]["secondCallback"] = *pickerSecondCallback;
            }
        }
        return scenario;
    }

    // Names the seed, the command line, the ending with its timing and the whole scenario, so a
    // failure report shows everything the run depended on.
    std::string describe() const {
        std::ostringstream text;
        text << "seed " << seed << ": " << commandName();
        for (std::size_t i = 1; i < arguments().size(); ++i) {
            text << " " << arguments()[i];
        }
        text << ", ended by " << endingName(ending);
        if (ending == Ending::signal || ending == Ending::readerGone) {
            text << " (";
            if (ending == Ending::signal) {
                text << (signal == SIGINT ? "SIGINT" : "SIGTERM")
                     << (secondSignal ? " and the other one" : "") << " ";
            }
            text << (linesBefore == 0 ? std::string("at start-up")
                                      : "after " + std::to_string(linesBefore) + " lines")
                 << " and " << pause.count() << " us)";
        }
        text << ", scenario " << scenario("CALLS").dump();
        return text.str();
    }
};

// True once the helper's own image runs and holds SIGINT and SIGTERM blocked, caught or
// ignored; before that a signal meets its default action, which is no fault of the program.
bool handlesTerminationSignals(pid_t pid, const std::filesystem::path& program) {
    // Between fork and exec, /proc/PID/exe still points at the test's own image, so the process
    // must first be running the canonical program.
    const std::string process = "/proc/" + std::to_string(pid);
    std::error_code error;
    if (std::filesystem::read_symlink(process + "/exe", error) != program || error) {
        return false;
    }
    // Bit n-1 stands for signal n: SIGINT (2) and SIGTERM (15) give bits 1 and 14 on Linux.
    constexpr std::uint64_t bits = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    std::ifstream status(process + "/status");
    std::uint64_t handled = 0;
    for (std::string line; std::getline(status, line);) {
        for (const std::string_view field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
            if (line.starts_with(field)) {
                // Each field is a hexadecimal mask. ORing the three accepts a signal that is
                // blocked, ignored or caught.
                handled |= std::stoull(line.substr(field.size()), nullptr, 16);
            }
        }
    }
    return (handled & bits) == bits;
}

// Polls every 100 µs for up to 20 s and returns false if the helper never gets there.
bool waitUntilSignalsHandled(pid_t pid, const std::filesystem::path& program) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!handlesTerminationSignals(pid, program)) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// broken starts with what went wrong while driving the run; check adds the rest.
struct SeedRun {
    ProcessResult result;
    std::vector<json> calls;
    std::vector<std::string> broken;
};

// The helper must exit within this time of the moment its ending's cause happens.
constexpr auto endLimit = std::chrono::seconds(5);
// How long the test waits for an event that should come at once before it calls it lost.
constexpr auto eventLimit = std::chrono::seconds(20);

std::chrono::duration<double> seconds(double value) {
    return std::chrono::duration<double>(value);
}

// Runs the plan: starts the helper, brings about the end the plan chose, and waits for the
// process within 5 s of that cause.
SeedRun execute(const Plan& plan, const std::filesystem::path& program,
                const TemporaryDirectory& directory) {
    SeedRun run;
    const std::string callsPath =
        directory.path() + "/calls-" + std::to_string(plan.seed) + ".jsonl";
    // The file is named by seed and removed first, so calls left by an earlier run of the same
    // seed cannot be read as this run's.
    std::filesystem::remove(callsPath);
    ProcessOptions options;
    options.arguments = plan.arguments();
    // The simulation takes its scenario from the file written for this seed.
    options.environment["NORVI_SIMULATION"] = directory.writeFile(
        "scenario-" + std::to_string(plan.seed) + ".json", plan.scenario(callsPath).dump());
    RunningProcess helper(program.string(), options);
    Clock::time_point cause;
    if (plan.ending == Ending::signal || plan.ending == Ending::readerGone) {
        // Zero lines means at start-up. Here the test waits only until the helper handles the
        // termination signals, so a signal never meets the default action.
        const bool reached = plan.linesBefore == 0
                                 ? waitUntilSignalsHandled(helper.pid(), program)
                                 : helper.waitForLines(plan.linesBefore, eventLimit);
        // A run that never got there is still ended now, so the rest of its checks run as well.
        if (!reached) {
            run.broken.push_back("the helper never reached the moment to end it (" +
                                 std::to_string(plan.linesBefore) + " lines)");
        }
        if (plan.pause.count() > 0) {
            std::this_thread::sleep_for(plan.pause);
        }
        // The cause is taken right before the action, and the 5 s limit counts from it.
        cause = Clock::now();
        if (plan.ending == Ending::readerGone) {
            // Closing the test's end of standard output makes the helper's next write fail, which
            // expectedFailure gives as a broken pipe.
            helper.closeStdout();
        } else {
            helper.sendSignal(plan.signal);
            if (plan.secondSignal) {
                helper.sendSignal(plan.signal == SIGINT ? SIGTERM : SIGINT);
            }
        }
    } else {
        // Timed causes are counted from the first record, the moment the start is under way,
        // so that a slow start-up of the process never counts against the run.
        if (!helper.waitForLines(1, eventLimit)) {
            run.broken.push_back("no first record");
        }
        // The seeded delays that may come before the cause, at most.
        const double delays = plan.maximumDelay * 8 +
                              (plan.stopAfter ? *plan.stopAfter * 100 * plan.maximumDelay : 0);
        // Allows eight seeded delays before the cause, plus stopAfter × 100 more for a system
        // stop. With maximumDelay 0.003 and stopAfter 0.4 that is 0.024 + 0.12 = 0.144 s, so the
        // cause is placed 0.544 s after the first record.
        double after = delays;
        switch (plan.ending) {
            case Ending::duration:
                // A duration run also waits out the picker's answer and a finite start delay. For
                // commands without a picker, pickerAfter keeps its 0.1 s default, which only adds
                // slack.
                after += *plan.duration + plan.pickerAfter +
                         (plan.startDelay && plan.startDelay->is_number()
                              ? plan.startDelay->get<double>()
                              : 0);
                break;
            case Ending::systemStop:
                after += *plan.stopAfter;
                break;
            case Ending::pickerCancel:
            case Ending::pickerFail:
                after += plan.pickerAfter;
                break;
            case Ending::startLimit:
                after += *plan.startLimit;
                break;
            // Signal and reader-gone runs took their cause above.
            default:
                break;
        }
        cause = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds(after));
    }
    // What is left of the 5 s after the cause; a cause 0.5 s ahead gives about 5500 ms. Once the
    // clock has passed that point, the wait still gets 1 ms rather than a zero or negative limit.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(cause + endLimit - Clock::now());
    run.result = helper.wait(std::max(remaining, std::chrono::milliseconds(1)));
    if (run.result.timedOut) {
        run.broken.push_back("still running 5 s after the cause (then killed)");
    }
    // Read after the process has gone. A line that does not parse is skipped rather than reported.
    for (const std::string& line : splitLines(readFile(callsPath))) {
        json call = json::parse(line, nullptr, false);
        if (!call.is_discarded()) {
            run.calls.push_back(std::move(call));
        }
    }
    return run;
}

// 1600 frames of signed 16-bit samples come to 3200 bytes after base64 decoding, two per frame.
bool isWholeChunk(const json& record) {
    const json data = record.value("data", json());
    return record.value("frames", json()) == json(1600) && data.is_string() &&
           decodeBase64(data.get<std::string>()).size() == 3200;
}

// Diagnostics go by their own name, so a stream_diagnostic named sck_picker_presented counts as
// that record.
std::string recordName(const json& record) {
    const std::string type = record.value("type", "");
    return type == "stream_diagnostic" ? record.value("name", "") : type;
}

// The audio the platform handed the program, in chunks of 1600 frames at 16 kHz: ten buffers
// of 480 frames at 48 kHz make one.
std::optional<std::uint64_t> deliveredChunks(const Plan& plan, const std::vector<json>& calls) {
    // Takes the platform's buffer or IO-cycle counter at its largest over all calls. 47 buffers
    // give 4 chunks, with the partial fifth not counted. If no call carries the counter, the
    // result is nullopt and the comparison is skipped.
    std::optional<std::uint64_t> buffers;
    for (const json& call : calls) {
        const char* key = plan.sck() ? "audioBuffers" : "cycles";
        if (call.contains(key)) {
            buffers = std::max(buffers.value_or(0), call[key].get<std::uint64_t>());
        }
    }
    if (!buffers) {
        return std::nullopt;
    }
    return *buffers / 10;
}

// Every object the program made is released, the last made first.
void checkTapReleases(const std::vector<json>& calls, std::vector<std::string>& broken) {
    // Maps each creation to its release and to the field that names the object. A tap, an
    // aggregate, an IO callback and its start must be undone as stop, destroy IO callback, destroy
    // aggregate, destroy tap.
    static const std::map<std::string, std::pair<std::string, std::string>> releases = {
        {"AudioHardwareCreateProcessTap", {"AudioHardwareDestroyProcessTap", "tap"}},
        {"AudioHardwareCreateAggregateDevice", {"AudioHardwareDestroyAggregateDevice", "device"}},
        {"AudioDeviceCreateIOProcID", {"AudioDeviceDestroyIOProcID", "ioProcID"}},
        {"AudioDeviceStart", {"AudioDeviceStop", "ioProcID"}},
    };
    // A stack of expected releases with the object each names; every release must match its top.
    std::vector<std::pair<std::string, json>> made;
    std::vector<json> destroyedIOProcs;
    for (const json& call : calls) {
        const std::string name = call.value("call", "");
        // A start on an IO callback already destroyed is reported and not pushed, so no stop is
        // demanded for it.
        if (name == "AudioDeviceStart" &&
            std::find(destroyedIOProcs.begin(), destroyedIOProcs.end(), call["ioProcID"]) !=
                destroyedIOProcs.end()) {
            broken.push_back("AudioDeviceStart after its IO callback was destroyed");
            continue;
        }
        if (name == "AudioDeviceDestroyIOProcID") {
            destroyedIOProcs.push_back(call["ioProcID"]);
        }
        if (auto found = releases.find(name); found != releases.end()) {
            // A start is pushed whatever its status, so every start call needs a stop later. Other
            // creations count only when they returned status 0.
            if (name == "AudioDeviceStart" || call.value("status", -1) == 0) {
                made.emplace_back(found->second.first, call.value(found->second.second, json()));
            }
            continue;
        }
        bool isRelease = false;
        // Release calls are matched by name whatever status they return, so a failing teardown's
        // refused stops and destroys still count as releases.
        for (const auto& [creation, release] : releases) {
            isRelease = isRelease || release.first == name;
        }
        if (!isRelease) {
            continue;
        }
        // Stopping a callback that never started is harmless; the probe stops whatever it made.
        if (name == "AudioDeviceStop" && (made.empty() || made.back().first != name)) {
            continue;
        }
        // A release with nothing made, or not the one on top, is out of order and left unmatched.
        if (made.empty() || made.back().first != name) {
            broken.push_back(name + " out of order: " + call.dump() +
                             (made.empty() ? std::string() : ", expected " + made.back().first));
            continue;
        }
        made.pop_back();
    }
    // Whatever remains on the stack was made and never released.
    for (const auto& [release, id] : made) {
        broken.push_back("never released: " + release + " " + id.dump());
    }
}

// Every set-up of the stream and the picker is undone later in the run.
void checkScreenCaptureReleases(const std::vector<json>& calls, std::vector<std::string>& broken) {
    // Only the state after the last call matters. Any stop resets capturing, observers never go
    // below zero, and configured and limited follow the last call, where a null argument means
    // cleared. Two addObserver calls and one removeObserver leave one observer and fail the run.
    int capturing = 0;
    int observers = 0;
    bool configured = false;
    bool limited = false;
    for (const json& call : calls) {
        const std::string name = call.value("call", "");
        if (name == "SCStream.startCapture") {
            ++capturing;
        } else if (name == "SCStream.stopCapture" || name == "SCStream.didStopWithError") {
            capturing = 0;
        } else if (name == "SCContentSharingPicker.addObserver") {
            ++observers;
        } else if (name == "SCContentSharingPicker.removeObserver") {
            observers = std::max(0, observers - 1);
        } else if (name == "SCContentSharingPicker.setConfiguration") {
            configured = !call["configuration"].is_null();
        } else if (name == "SCContentSharingPicker.setMaximumStreamCount") {
            limited = !call["count"].is_null();
        }
    }
    if (capturing > 0) {
        broken.push_back("the capture was never stopped");
    }
    if (observers > 0) {
        broken.push_back("the picker's observer was never removed");
    }
    if (configured) {
        broken.push_back("the picker's configuration was never cleared");
    }
    if (limited) {
        broken.push_back("the picker's maximum stream count was never reset");
    }
}

std::string expectedFailure(const Plan& plan) {
    switch (plan.ending) {
        case Ending::pickerCancel:
            return "ScreenCaptureKit selection was cancelled.";
        case Ending::pickerFail:
            return pickerFailMessage;
        case Ending::startLimit: {
            return "AudioDeviceStart did not return within " + json(*plan.startLimit).dump() +
                   "s. The tap aggregate may be waiting for active audio or may need a different "
                   "read path.";
        }
        case Ending::readerGone:
            return "Failed to write to standard output: Broken pipe";
        default:
            return "";
    }
}

// Sorts each line into a kind, allowing a kind only for the command and plan that can produce it,
// then checks the order of the kinds. The helper's own failure line must be the last line, must
// follow an abnormal end, and must carry exactly the expected message.
void checkStandardError(const Plan& plan, const ProcessResult& result,
                        std::vector<std::string>& broken) {
    const std::vector<std::string> lines = splitLines(result.standardError);
    const std::string prefix = plan.commandName() + ": ";
    const std::string failure = expectedFailure(plan);
    std::map<std::string, std::size_t> seenAt;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const bool last = i + 1 == lines.size();
        std::string kind;
        if (line.starts_with("norvi-audio-helper: ")) {
            kind = "failure";
            if (!last || plan.normalEnd() || line != "norvi-audio-helper: " + failure) {
                broken.push_back("standard error line " + std::to_string(i + 1) +
                                 " unexpected: " + line);
            }
        } else if (line.starts_with(prefix + "emitted first PCM chunk frames=1600 ")) {
            kind = "first chunk";
        } else if (line.find(" chunks behind; dropping the oldest chunks") != std::string::npos) {
            kind = "behind";
        } else if (!plan.sck()) {
            // tap-stream may write only failure, first-chunk and falling-behind lines.
            kind = "unknown";
        } else if (line == prefix + "starting capture") {
            kind = "starting";
        } else if (line == prefix + "capture started successfully") {
            kind = "started";
        } else if (line == prefix + "received first screen sample buffer") {
            kind = "first screen buffer";
        } else if (line.starts_with(prefix + "received first audio sample buffer format=")) {
            kind = "first audio buffer";
        } else if (line == prefix + "presenting native ScreenCaptureKit picker" &&
                   plan.command == Command::sckStreamWithPicker) {
            kind = "presenting";
        } else if (line == prefix + "picker selected style=2" && plan.pickerOutcome == "select") {
            kind = "selected";
        } else if (line == prefix + "stream stopped with error: " + systemStopMessage &&
                   plan.ending == Ending::systemStop) {
            kind = "stopped by the system";
        } else {
            kind = "unknown";
        }
        if (kind == "unknown") {
            broken.push_back("standard error line " + std::to_string(i + 1) +
                             " unexpected: " + line);
        } else if (seenAt.contains(kind) && kind != "behind") {
            // Each kind may appear once, except the falling-behind line, which a slow writer can
            // repeat.
            broken.push_back("standard error line " + std::to_string(i + 1) + " repeated: " + line);
        }
        // emplace leaves an existing entry alone, so seenAt holds the first line of each kind.
        seenAt.emplace(kind, i);
    }
    // Reports a later kind that appears with no earlier kind before it. A missing later kind
    // passes.
    auto before = [&](const std::string& earlier, const std::string& later) {
        if (seenAt.contains(later) &&
            (!seenAt.contains(earlier) || seenAt[earlier] > seenAt[later])) {
            broken.push_back("standard error: \"" + later + "\" line without an \"" + earlier +
                             "\" line before it");
        }
    };
    if (plan.sck()) {
        before("starting", "started");
        for (const char* later :
             {"first screen buffer", "first audio buffer", "first chunk", "presenting"}) {
            before("started", later);
        }
        before("presenting", "selected");
    }
    // An abnormal end must have written its failure line.
    if (!plan.normalEnd() && !seenAt.contains("failure")) {
        broken.push_back("standard error lacks \"norvi-audio-helper: " + failure + "\"");
    }
}

void checkRecords(const Plan& plan, const SeedRun& run, std::vector<std::string>& broken) {
    std::string output = run.result.standardOutput;
    // Drops a partial last line: output "a\nb\npar" keeps "a\nb\n", and output without any newline
    // becomes empty.
    if (plan.ending == Ending::readerGone) {
        // What was read before the reader went; it may stop inside a line.
        output.erase(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
    } else if (!output.empty() && output.back() != '\n') {
        broken.push_back("standard output ends inside a line");
    }
    std::vector<std::string> names;
    std::uint64_t chunks = 0;
    std::optional<json> failure;
    for (const std::string& line : splitLines(output)) {
        const json record = json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object() || !record.contains("type")) {
            broken.push_back("not a record: " + line.substr(0, 120));
            continue;
        }
        const std::string name = recordName(record);
        names.push_back(name);
        if (name == "pcm_s16le") {
            ++chunks;
            if (!isWholeChunk(record)) {
                broken.push_back("not a whole chunk: " + line.substr(0, 120));
            }
        } else if (name == "stream_started" || name == "stream_ended") {
            if (record.value("command", "") != plan.commandName()) {
                broken.push_back("record of another command: " + line);
            }
        } else if (name == "stream_start_failed") {
            // The last stream_start_failed is kept for the details check below.
            failure = record;
        } else if (name != "sck_picker_presented") {
            broken.push_back("unexpected record: " + line.substr(0, 120));
        }
    }
    const auto count = [&names](const std::string& name) {
        return std::count(names.begin(), names.end(), name);
    };
    // Position of the first occurrence, or names.size() when the name is absent.
    const auto index = [&names](const std::string& name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) -
                                        names.begin());
    };
    if (count("stream_started") > 1) {
        broken.push_back("stream_started more than once");
    }
    if (count("stream_started") == 1 && index("stream_started") != 0) {
        broken.push_back("stream_started is not the first record");
    }
    // tap-stream always writes stream_started unless the reader went first; sck-stream may end
    // before its start completes.
    if (count("stream_started") == 0 && !plan.sck() && plan.ending != Ending::readerGone) {
        broken.push_back("no stream_started");
    }
    // The picker record may appear at most once, only with the picker, and only after
    // stream_started.
    if (count("sck_picker_presented") > 0 &&
        (count("sck_picker_presented") > 1 || plan.command != Command::sckStreamWithPicker ||
         count("stream_started") == 0 || index("sck_picker_presented") < index("stream_started"))) {
        broken.push_back("sck_picker_presented out of place");
    }
    std::vector<std::string> tail;  // the records expected last, in order
    // A picker cancel or failure ends the stream before the start failure is reported; a start
    // limit reports only the failure.
    if (plan.normalEnd()) {
        tail = {"stream_ended"};
    } else if (plan.ending == Ending::pickerCancel || plan.ending == Ending::pickerFail) {
        tail = {"stream_ended", "stream_start_failed"};
    } else if (plan.ending == Ending::startLimit) {
        tail = {"stream_start_failed"};
    }
    // A reader that left may cut the records short anywhere, so the only rule is that nothing
    // follows stream_ended.
    if (plan.ending == Ending::readerGone) {
        if (count("stream_ended") > 1 ||
            (count("stream_ended") == 1 && names.back() != "stream_ended")) {
            broken.push_back("records after stream_ended");
        }
    } else {
        // Every ending other than readerGone has a non-empty tail, so front and back are valid
        // here.
        if (count("stream_ended") != (tail.front() == "stream_ended" ? 1 : 0)) {
            broken.push_back(std::to_string(count("stream_ended")) + " stream_ended records");
        }
        if (count("stream_start_failed") != (tail.back() == "stream_start_failed" ? 1 : 0)) {
            broken.push_back(std::to_string(count("stream_start_failed")) +
                             " stream_start_failed records");
        }
        // Compares the last tail.size() names with the tail.
        if (names.size() < tail.size() ||
            !std::equal(tail.begin(), tail.end(), names.end() - static_cast<long>(tail.size()))) {
            std::string expected;
            for (const std::string& name : tail) {
                expected += " " + name;
            }
            broken.push_back("the records do not end with" + expected);
        }
    }
    // details must equal exactly one message field holding the expected text.
    if (failure &&
        failure->value("details", json()) != json({{"message", expectedFailure(plan)}})) {
        broken.push_back("stream_start_failed with the wrong details: " + failure->dump());
    }
    if (plan.ending != Ending::readerGone && plan.ending != Ending::startLimit) {
        // Known once the platform has seen the delivery stop; a run that never stopped it has
        // broken the release check already.
        // A writer that falls 3000 chunks behind drops the oldest, as documented and said on
        // standard error: fast delivery can outrun a loaded machine's writer thread.
        const bool droppedBehindReader =
            run.result.standardError.find("chunks behind; dropping the oldest") != std::string::npos;
        const std::optional<std::uint64_t> delivered = deliveredChunks(plan, run.calls);
        // Fewer chunks than delivered pass only when the writer said it dropped some; more chunks
        // never pass.
        if (delivered && chunks != *delivered && !(droppedBehindReader && chunks < *delivered)) {
            broken.push_back(std::to_string(chunks) + " chunks recorded, " +
                             std::to_string(*delivered) + " delivered");
        }
    }
}

// Normal ends must exit 0 and the others 1. A timed-out run was killed, so its signal and status
// are not judged; execute has reported it already.
std::vector<std::string> check(const Plan& plan, const SeedRun& run) {
    std::vector<std::string> broken = run.broken;
    const ProcessResult& result = run.result;
    const int expectedStatus = plan.normalEnd() ? 0 : 1;
    if (result.termSignal != 0 && !result.timedOut) {
        broken.push_back("ended by signal " + std::to_string(result.termSignal));
    } else if (!result.timedOut && result.exitStatus != expectedStatus) {
        broken.push_back("exit status " + std::to_string(result.exitStatus) + ", expected " +
                         std::to_string(expectedStatus));
    }
    checkRecords(plan, run, broken);
    checkStandardError(plan, result, broken);
    if (plan.sck()) {
        checkScreenCaptureReleases(run.calls, broken);
    } else {
        checkTapReleases(run.calls, broken);
    }
    return broken;
}

// Lists the recorded calls for a failure report, leaving out the property reads and cutting each
// call to 200 characters.
std::string platformCalls(const std::vector<json>& calls) {
    std::string shown;
    for (const json& call : calls) {
        if (!call.value("call", "").starts_with("AudioObjectGetProperty")) {
            shown += "  " + call.dump().substr(0, 200) + "\n";
        }
    }
    return shown;
}

// Enough seeds to meet every ending under many timings, few enough for CI's two cores.
constexpr std::uint64_t defaultSeeds = 300;

class StreamSeeds : public ::testing::TestWithParam<Command> {};

// Each instance draws every seed but runs only the seeds whose command is its parameter, so seeds
// 0 to 299 give 100 runs to each command.
TEST_P(StreamSeeds, EveryEndingKeepsTheStreamContract) {
    const std::filesystem::path program = std::filesystem::canonical(::norvi::testing::builtProgram("norvi-audio-helper"));
    const TemporaryDirectory directory;
    const std::vector<std::uint64_t> seeds = stressSeeds(defaultSeeds);
    int ran = 0;
    int failed = 0;
    for (const std::uint64_t seed : seeds) {
        const Plan plan = Plan::draw(seed);
        if (plan.command != GetParam()) {
            continue;
        }
        ++ran;
        const SeedRun run = execute(plan, program, directory);
        const std::vector<std::string> broken = check(plan, run);
        if (broken.empty()) {
            continue;
        }
        ++failed;
        std::string what;
        for (const std::string& line : broken) {
            what += "  " + line + "\n";
        }
        ADD_FAILURE() << plan.describe() << "\nrun it again: NORVI_STRESS_SEED=" << seed
                      << " ctest --test-dir build -L stress --output-on-failure\nbroken:\n"
                      << what << "standard output:\n"
                      << excerpt(run.result.standardOutput, 4) << "standard error:\n"
                      << excerpt(run.result.standardError, 4) << "platform calls:\n"
                      << platformCalls(run.calls);
    }
    std::cout << ran << " seeds, " << failed << " failed\n";
}

// Names the three instances after their commands.
INSTANTIATE_TEST_SUITE_P(StreamCommands, StreamSeeds,
                         ::testing::Values(Command::tapStream, Command::sckStream,
                                           Command::sckStreamWithPicker),
                         [](const ::testing::TestParamInfo<Command>& info) {
                             switch (info.param) {
                                 case Command::tapStream:
                                     return "TapStream";
                                 case Command::sckStream:
                                     return "SckStream";
                                 case Command::sckStreamWithPicker:
                                     return "SckStreamWithPicker";
                             }
                             return "Unknown";
                         });

}  // namespace
}  // namespace norvi::testing
