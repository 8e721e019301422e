// norvi-apple-engine on the real Linux backends (NORVI_SIMULATION unset): PocketSphinx hears
// recorded and synthesised speech, apertium translates. Setup installs every package these
// need, so a missing one fails the test with its name.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/apple-engine/engine_process.h"
#include "tests/apple-engine/speech_clips.h"

namespace norvi::engine {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using norvi::testing::ProcessResult;
using norvi::testing::RunningProcess;
using norvi::testing::splitLines;
using norvi::testing::TemporaryDirectory;
using testing::Environment;
using testing::runEngine;

// Each variable maps to no value, which the tests treat as unset: NORVI_SIMULATION unset selects
// the real backends, and the debug variable unset keeps standard error free of debug lines.
const Environment realMachine{{"NORVI_SIMULATION", std::nullopt},
                              {"NORVI_APPLE_ENGINE_DEBUG", std::nullopt}};
// Compared as an exact string, so the key order matters; it matches the sorted order in which
// nlohmann::json dumps an object. The "en", "en-US" and "en_US" spellings used below all expect
// this same record, with translation false because no --target is given.
const std::string readyEnUs = R"({"speechLocale":"en_US","translation":false,"type":"ready"})";

// Every standard output line must be JSON; a line that is not makes json::parse throw, which fails
// the calling test.
std::vector<json> records(const ProcessResult& result) {
    std::vector<json> parsed;
    for (const std::string& line : splitLines(result.standardOutput))
        parsed.push_back(json::parse(line));
    return parsed;
}

// Keeps the final "line" records that carry no translation, so with a --target each utterance is
// counted once, by its untranslated record; the ready record and partial hypotheses are dropped.
std::vector<json> finalLines(const std::vector<json>& all) {
    std::vector<json> finals;
    for (const json& record : all) {
        if (record["type"] == "line" && record["isFinal"] == true &&
            !record.contains("translation"))
            finals.push_back(record);
    }
    return finals;
}

// Gives each test its own temporary directory, where the helpers write the clips they synthesise.
class PocketsphinxEngine : public ::testing::Test {
  protected:
    TemporaryDirectory directory_;
};

TEST_F(PocketsphinxEngine, TranscribesItsOwnTestRecording) {
    // Read in binary mode so the raw PCM bytes reach the engine unchanged on standard input.
    std::ifstream file(testing::goForwardRecording, std::ios::binary);
    ASSERT_TRUE(file) << testing::goForwardRecording
                      << " is missing (scripts/setup.sh installs pocketsphinx-testdata)";
    const std::string pcm((std::istreambuf_iterator<char>(file)), {});
    const auto result = runEngine({"transcribe", "--language", "en-US"}, realMachine, pcm);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    const std::vector<std::string> lines = splitLines(result.standardOutput);
    // At least the ready record, one partial hypothesis and the final line.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), readyEnUs);
    const json last = json::parse(lines.back());
    EXPECT_EQ(last["text"], "go forward ten meters");
    EXPECT_EQ(last["id"], 1);
    EXPECT_EQ(last["isFinal"], true);
    // Treats the PCM as 32 bytes per millisecond, e.g. 64000 bytes give 2000 ms, the end the final
    // line must not pass.
    const auto durationMs = static_cast<std::int64_t>(pcm.size() / 32);
    EXPECT_GE(last["startMs"].get<std::int64_t>(), 0);
    EXPECT_LT(last["startMs"].get<std::int64_t>(), last["endMs"].get<std::int64_t>());
    EXPECT_LE(last["endMs"].get<std::int64_t>(), durationMs);
    // The partial hypotheses came first, each a new text of the same line.
    std::string previous;
    // Skips the ready record at the front and the final line at the back, leaving only the partial
    // hypotheses.
    for (std::size_t index = 1; index + 1 < lines.size(); ++index) {
        const json line = json::parse(lines[index]);
        // Exactly four fields, fewer than the final record, which also carries startMs and endMs.
        EXPECT_EQ(line.size(), 4u) << lines[index];
        EXPECT_EQ(line["id"], 1);
        EXPECT_EQ(line["isFinal"], false);
        // The first partial is compared with the empty string, so it must already hold some text.
        EXPECT_NE(line["text"], previous);
        previous = line["text"];
    }
}

TEST_F(PocketsphinxEngine, EachUtteranceBecomesOneFinalLineTimedInTheStream) {
    const testing::JoinedClips joined = testing::joinedClips(
        directory_.path(),
        {"the weather is nice today", "please open the door", "turn left at the next corner"});
    // The underscore spelling of the locale is accepted as well as the hyphenated one.
    const auto result = runEngine({"transcribe", "--language", "en_US"}, realMachine, joined.pcm);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::vector<json> all = records(result);
    const std::vector<json> finals = finalLines(all);
    // One final line per clip: a pause between clips must end an utterance, and no clip may be
    // split or merged.
    ASSERT_EQ(finals.size(), joined.clips.size()) << result.standardOutput;
    for (std::size_t index = 0; index < finals.size(); ++index) {
        const json& line = finals[index];
        const auto& clip = joined.clips[index];
        SCOPED_TRACE(clip.text);
        // Ids count from 1 in the order the utterances were heard.
        EXPECT_EQ(line["id"], index + 1);
        EXPECT_EQ(line["text"], clip.text);
        // Inside its own clip, give or take the recognizer's 10 ms frames at either end.
        EXPECT_GE(line["startMs"].get<std::int64_t>(), clip.startMs - 20);
        EXPECT_LT(line["startMs"].get<std::int64_t>(), line["endMs"].get<std::int64_t>());
        EXPECT_LE(line["endMs"].get<std::int64_t>(), clip.endMs + 20);
    }
    // Volatile lines of a line come before its final one and after the previous line's.
    std::int64_t lineId = 1;
    // Everything after the ready record. lineId rises after each final, so a partial with id 2
    // seen after final 2 (or before final 1) fails the check.
    for (const json& record : std::vector(all.begin() + 1, all.end())) {
        EXPECT_EQ(record["id"], lineId) << record;
        if (record["isFinal"] == true)
            ++lineId;
    }
}

TEST_F(PocketsphinxEngine, SpeechThatNeverPausesIsCutIntoLinesOfBoundedLength) {
    // The last line must end at or past 19000 ms, so the babble has to run close to its whole
    // length.
    const std::string pcm = testing::babble(directory_.path(), 20);
    const auto result = runEngine({"transcribe", "--language", "en-US"}, realMachine, pcm);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::vector<json> finals = finalLines(records(result));
    // Two or more finals means the uninterrupted speech was cut at least once.
    ASSERT_GE(finals.size(), 2u) << result.standardOutput;
    std::int64_t previousEnd = 0;
    for (const json& line : finals) {
        SCOPED_TRACE(line.dump());
        const auto startMs = line["startMs"].get<std::int64_t>();
        const auto endMs = line["endMs"].get<std::int64_t>();
        // At most 15 s, and the next line takes up where the last one ended (give or take the
        // fifth of a second the speech detector hears before it starts an utterance).
        EXPECT_LE(endMs - startMs, 15000);
        // With previousEnd at 14800 the next line must start between 14600 and 15800 ms; the first
        // line, with previousEnd 0, must start within the first second.
        EXPECT_GE(startMs, previousEnd - 200);
        EXPECT_LE(startMs, previousEnd + 1000);
        previousEnd = endMs;
    }
    EXPECT_GE(previousEnd, 19000);
}

// Sentences that never pause run past 10 s, and the cut waits for a gap between words: the
// sentence the cut falls in or next to still comes through whole, nothing taken from the word
// after the gap.
TEST_F(PocketsphinxEngine, ACutInUnbrokenSpeechKeepsTheWordsAroundIt) {
    const std::string pcm =
        testing::silence(0.5) +
        testing::unbrokenSpeech(
            directory_.path(),
            {"Good morning everyone.", "Let us review the numbers for this quarter.",
             "Thank you all for listening.", "The meeting starts at nine.",
             "Please send me the report today.", "We need more time for testing.",
             "The weather is nice this week.", "I will call you tomorrow morning.",
             "Our sales grew in the last year."}) +
        testing::silence(0.5);
    const auto result = runEngine({"transcribe", "--language", "en-US"}, realMachine, pcm);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::vector<json> finals = finalLines(records(result));
    ASSERT_GE(finals.size(), 2u) << result.standardOutput;
    // Final texts are joined with single spaces, so a sentence split between two of its words
    // still reads whole, while a word lost or cut at the gap breaks the search.
    std::string heard;
    for (const json& line : finals)
        heard += line["text"].get<std::string>() + " ";
    EXPECT_NE(heard.find("the weather is nice this week"), std::string::npos) << heard;
}

TEST_F(PocketsphinxEngine, SilenceGivesReadyAndNoLine) {
    // An input this short may end before the analyzer has started.
    for (const std::string& pcm : {testing::silence(3), testing::silence(0.1), std::string()}) {
        // "en" alone is accepted and still reports the en_US locale of readyEnUs.
        const auto result = runEngine({"transcribe", "--language", "en"}, realMachine, pcm);
        EXPECT_EQ(result.exitStatus, 0);
        // Only the ready record: silence or an empty input yields no line, partial or final.
        EXPECT_EQ(result.standardOutput, readyEnUs + "\n");
        EXPECT_EQ(result.standardError, "");
    }
}

TEST_F(PocketsphinxEngine, AMadeUpNameIsHeardOnlyFromTheVocabulary) {
    const std::string sentence = "the meeting with Zorblax is at noon";
    const std::string pcm = testing::spokenClip(directory_.path(), sentence) + testing::silence(1);
    const auto without = runEngine({"transcribe", "--language", "en-US"}, realMachine, pcm);
    ASSERT_EQ(without.exitStatus, 0);
    // Without a vocabulary the made-up name cannot appear anywhere in the output.
    EXPECT_EQ(without.standardOutput.find("Zorblax"), std::string::npos) << without.standardOutput;

    // A copy, so realMachine stays unchanged for the other tests.
    Environment debug = realMachine;
    debug["NORVI_APPLE_ENGINE_DEBUG"] = "1";
    // "-" gets no pronunciation: it is left out, and only the debug log says so.
    const auto with = runEngine(
        {"transcribe", "--language", "en-US", "--vocabulary", R"(["Zorblax", "-"])"}, debug, pcm);
    ASSERT_EQ(with.exitStatus, 0) << with.standardError;
    const std::vector<json> finals = finalLines(records(with));
    ASSERT_EQ(finals.size(), 1u) << with.standardOutput;
    // The whole sentence, including the capitalised name exactly as the vocabulary spells it.
    EXPECT_EQ(finals.front()["text"], sentence);
    // The two debug lines must be adjacent and in this order, and the count still says two terms
    // although "-" was left out.
    EXPECT_NE(
        with.standardError.find("norvi-apple-engine: vocabulary word without a pronunciation: -\n"
                                "norvi-apple-engine: contextual strings set (2 terms)\n"),
        std::string::npos)
        << with.standardError;
}

class ApertiumEngine : public ::testing::Test {
  protected:
    // A failure is exit status 1, a single error record on standard output and the same message
    // with the program prefix on standard error; the record's keys appear in nlohmann's sorted
    // dump order.
    static void expectFailure(const ProcessResult& result, const std::string& message) {
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardOutput,
                  json({{"message", message}, {"type", "error"}}).dump() + "\n");
        EXPECT_EQ(result.standardError, "norvi-apple-engine: " + message + "\n");
    }

    TemporaryDirectory directory_;
};

TEST_F(ApertiumEngine, TranslatesEnglishToSpanish) {
    const struct {
        std::string language;
        std::string target;
        std::string text;
        std::string translation;
    } cases[] = {
        {"en", "es", "hello world", "hola Mundo"},
        {"en-US", "es-ES", "hello world\n", "hola Mundo\n"},
        {"es", "en", "buenos días", "good morning"},
        {"en", "es", "  ", "  "},
        // Every character that is no word comes back as it went in.
        {"en", "es", "I paid ~5 dollars", "Pagué ~5 dólares"},
        {"en", "es", "~~~", "~~~"},
        {"en", "es", "the cat\0 sat"s, "El gato\0 sentó"s},
        {"en", "es", "the house \uFFFF and the dog", "La casa \uFFFF y el perro"},
    };
    // Each case runs a separate engine, with the text sent on standard input.
    for (const auto& [language, target, text, translation] : cases) {
        const auto result =
            runEngine({"translate", "--language", language, "--target", target}, realMachine, text);
        SCOPED_TRACE(text);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        // Both sides go through json::dump, so characters such as NUL compare in the same escaped
        // form.
        EXPECT_EQ(result.standardOutput,
                  json({{"translation", translation}, {"type", "translation"}}).dump() + "\n");
        EXPECT_EQ(result.standardError, "");
    }
    // The characters of apertium's stream format come through as text.
    const auto result = runEngine({"translate", "--language", "en", "--target", "es"}, realMachine,
                                  "a/b <c> [d] {e} ^f$ @g \\h");
    EXPECT_EQ(result.exitStatus, 0);
    // Converts the parsed translation to a string; output that is not JSON throws here.
    const std::string translation = json::parse(result.standardOutput)["translation"];
    // Each piece is searched separately, so the translator may reorder or translate the words
    // around them.
    for (const std::string piece : {"/", "<", ">", "[", "]", "{", "}", "^", "$", "@g", "\\"}) {
        EXPECT_NE(translation.find(piece), std::string::npos) << piece << " in " << translation;
    }
}

TEST_F(ApertiumEngine, AnUnknownPairIsUnsupported) {
    // A pair with identical languages is refused like any other pair that is not installed.
    const std::pair<std::string, std::string> pairs[] = {{"en", "de"}, {"xx", "es"}, {"es", "es"}};
    for (const auto& [language, target] : pairs) {
        expectFailure(runEngine({"translate", "--language", language, "--target", target},
                                realMachine, "hello"),
                      "Apple translation does not support " + language + " to " + target + ".");
    }
    // transcribe checks its translation pair too, and fails the same way without being given any
    // audio.
    expectFailure(runEngine({"transcribe", "--language", "en", "--target", "de"}, realMachine),
                  "Apple translation does not support en to de.");
}

// A PATH without apertium's programs names the one missing, not the pair's mode.
TEST_F(ApertiumEngine, AMissingProgramIsNamed) {
    // PATH holds a single bash link and none of apertium's programs, so the one named in the error
    // must be apertium-wblank-mode.
    TemporaryDirectory onlyBash;
    ASSERT_EQ(::symlink("/usr/bin/bash", (onlyBash.path() + "/bash").c_str()), 0);
    Environment machine = realMachine;
    machine["PATH"] = onlyBash.path();
    expectFailure(runEngine({"translate", "--language", "en", "--target", "es"}, machine, "hello"),
                  "apertium cannot run: apertium-wblank-mode was not found on PATH.");
}

TEST_F(ApertiumEngine, CapabilitiesListUsEnglishAndTheInstalledPairs) {
    const auto result = runEngine({"capabilities"}, realMachine);
    ASSERT_EQ(result.exitStatus, 0);
    const json capabilities = json::parse(result.standardOutput);
    // Speech is English only, both offered and installed.
    EXPECT_EQ(capabilities["speechLanguages"], json({"en"}));
    EXPECT_EQ(capabilities["installedSpeechLanguages"], json({"en"}));
    const auto languages = capabilities["translationLanguages"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(languages.begin(), languages.end()));
    // Only en and es are required; other installed pairs may be listed as well.
    for (const std::string code : {"en", "es"}) {
        EXPECT_NE(std::find(languages.begin(), languages.end(), code), languages.end()) << code;
    }
}

TEST_F(ApertiumEngine, TranscribeTranslatesEachLineAfterItsUntranslatedRecord) {
    const testing::JoinedClips joined = testing::joinedClips(
        directory_.path(), {"the weather is nice today", "please open the door"});
    const auto result =
        runEngine({"transcribe", "--language", "en-US", "--target", "es"}, realMachine, joined.pcm);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::vector<json> all = records(result);
    ASSERT_FALSE(all.empty());
    // With --target the ready record reports translation as true.
    EXPECT_EQ(all.front(),
              json::parse(R"({"speechLocale":"en_US","translation":true,"type":"ready"})"));
    std::vector<json> translatedFinals;
    for (std::size_t index = 1; index < all.size(); ++index) {
        const json& record = all[index];
        // Every record after ready must be a line; an error record stops the test here.
        ASSERT_EQ(record["type"], "line") << record;
        if (!record.contains("translation"))
            continue;
        // The same state of the line was written before, without its translation.
        json untranslated = record;
        untranslated.erase("translation");
        // Looks for the same record, minus its translation, among the records written before it.
        EXPECT_NE(std::find(all.begin() + 1, all.begin() + static_cast<std::ptrdiff_t>(index),
                            untranslated),
                  all.begin() + static_cast<std::ptrdiff_t>(index))
            << record;
        if (record["isFinal"] == true)
            translatedFinals.push_back(record);
    }
    // Both utterances get a translated final record.
    ASSERT_EQ(translatedFinals.size(), 2u) << result.standardOutput;
    EXPECT_EQ(translatedFinals[0]["translation"], "El tiempo es bueno hoy");
    EXPECT_EQ(translatedFinals[1]["translation"], "Complacer abrir la puerta");
}

TEST_F(ApertiumEngine, AClosedOrFullStandardOutputFailsEveryCommandAlike) {
    // Started with descriptor 1 closed, not a pipe nobody reads: the next descriptor the
    // engine opens (the translator's socket, a model file) would be given that number. A full
    // device refuses the records too, the usage text of help included.
    const std::vector<std::string> commands[] = {
        {"translate", "--language", "en", "--target", "es"},
        {"transcribe", "--language", "en", "--target", "es"},
        {"transcribe", "--language", "en"},
        {"capabilities"},
        {"help"},
    };
    // ">&-" closes descriptor 1, and writes to /dev/full fail with ENOSPC; the expected text is
    // the matching strerror message.
    const std::pair<std::string, std::string> outputs[] = {{">&-", "Bad file descriptor"},
                                                           {">/dev/full", "No space left on device"}};
    for (const auto& [redirection, failure] : outputs) {
        for (const std::vector<std::string>& command : commands) {
            // sh runs the script with the engine's path as $0 and the command as $@; exec replaces
            // the shell, so the redirection applies to the engine itself.
            std::vector<std::string> arguments{"-c", "exec \"$0\" \"$@\" " + redirection,
                                               ::norvi::testing::builtProgram("norvi-apple-engine")};
            arguments.insert(arguments.end(), command.begin(), command.end());
            const auto result = ::norvi::testing::runProcess(
                "/bin/sh", testing::processOptions(arguments, realMachine, "hello world\n"));
            // The argument count tells apart the two transcribe commands, which have five and
            // three arguments.
            SCOPED_TRACE(command.front() + " " + std::to_string(command.size()) + " " +
                         redirection);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardOutput, "");
            // Every command, help included, fails with the same message and nothing is written.
            EXPECT_EQ(result.standardError,
                      "norvi-apple-engine: Failed to write to standard output: " + failure + "\n");
        }
    }
}

// A closed standard input is an input that has ended, on the simulated machine as on the real
// one: nothing may take its number and be read as audio.
TEST(EngineStandardInput, AClosedStandardInputIsAnEndedInput) {
    // Checked on the real machine and on the simulation named "default".
    for (const Environment& machine : {realMachine, Environment{{"NORVI_SIMULATION", "default"}}}) {
        // "<&-" closes descriptor 0 before the engine starts.
        const auto result = ::norvi::testing::runProcess(
            "/bin/sh",
            testing::processOptions({"-c", "exec \"$0\" transcribe --language en-US <&-",
                                     ::norvi::testing::builtProgram("norvi-apple-engine")},
                                    machine, ""));
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        // Only the ready record, since no target is given and no audio arrives.
        EXPECT_EQ(result.standardOutput, readyEnUs + "\n");
    }
}

// The live processes whose parent is this one.
std::vector<pid_t> children() {
    // When /proc cannot be opened the loop does not run and the list is empty.
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    // Entries without a readable stat file, such as the non-numeric ones, fail the getline and are
    // skipped, so std::stoi only sees numbers.
    while (dirent* entry = proc == nullptr ? nullptr : ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text))
            continue;
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        // Zombies have exited and only await reaping, so they do not count as live.
        if (parent == ::getpid() && state != 'Z')
            found.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
    }
    if (proc != nullptr)
        ::closedir(proc);
    return found;
}

// Reaps adopted processes until none is alive; true when that happened in time.
bool orphansGone(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        // Reaps every exited child without blocking; waitpid returns 0 or -1 once none is left to
        // collect.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (children().empty())
            return true;
        // The deadline is checked after a scan, so one last scan happens even when within is zero.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Polls every 20 ms until the children are gone or the deadline passes.
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(ApertiumEngine, NoApertiumProcessOutlivesTheEngine) {
    // A subreaper adopts whatever the engine's children leave behind.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto translated =
        runEngine({"translate", "--language", "en", "--target", "es"}, realMachine, "good night");
    EXPECT_EQ(translated.exitStatus, 0);
    // Checked straight after the engine exits, so the pipeline must have ended before the engine
    // did.
    EXPECT_EQ(children(), std::vector<pid_t>{}) << "left behind by translate";

    const testing::JoinedClips joined =
        testing::joinedClips(directory_.path(), {"please open the door"});
    const auto transcribed =
        runEngine({"transcribe", "--language", "en", "--target", "es"}, realMachine, joined.pcm);
    EXPECT_EQ(transcribed.exitStatus, 0);
    EXPECT_EQ(children(), std::vector<pid_t>{}) << "left behind by transcribe";

    // Killed outright, the engine cannot stop its pipeline; the pipeline sees the end of its
    // input and ends by itself.
    auto options = testing::processOptions({"transcribe", "--language", "en", "--target", "es"},
                                           realMachine, joined.pcm);
    // Input stays open, so the engine is still running when it is killed and cannot have ended its
    // pipeline on reaching the end of its input.
    options.keepStdinOpen = true;
    RunningProcess engine(::norvi::testing::builtProgram("norvi-apple-engine"), options);
    // Waits for the first translation, so the apertium pipeline is known to be running before the
    // kill.
    ASSERT_TRUE(engine.waitForOutput([](const std::string& output) {
        return output.find("\"translation\":\"") != std::string::npos;
    })) << engine.standardOutput();
    engine.sendSignal(SIGKILL);
    EXPECT_EQ(engine.wait().termSignal, SIGKILL);
    // Ten seconds for the pipeline to notice its input has ended and exit, after which it is
    // reaped here.
    EXPECT_TRUE(orphansGone(10s)) << "apertium still running after the engine was killed";
}

}  // namespace
}  // namespace norvi::engine
