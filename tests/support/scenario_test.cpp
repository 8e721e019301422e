/*
 * Checks how a simulation scenario is read and used: the operating-system version gates that
 * follow its macosVersion, the refusal of unknown keys, non-object documents and unreadable or
 * malformed files, the range and type checks of numeric reads, the size cap on scenario files, and
 * the recording of calls as JSON lines. Each test builds a scenario from an inline JSON object or
 * from a file written into a TemporaryDirectory, then compares the result or the exact
 * ScenarioError message.
 */
#include "support/simulation/scenario.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/platform/operating_system.h"
#include "tests/support/process_runner.h"

namespace norvi::simulation {
namespace {

// The default machine passes the gate at 26.4.0 but fails it at 26.4.1, so its version is exactly
// 26.4.0.
TEST(Scenario, VersionGatesFollowTheScenario) {
    auto defaultSystem = makeSimulatedOperatingSystem(*Scenario::defaultMachine());
    EXPECT_TRUE(defaultSystem->isOperatingSystemAtLeast({26, 4, 0}));
    EXPECT_FALSE(defaultSystem->isOperatingSystemAtLeast({26, 4, 1}));
    // "14.1" is at least 14.0.0 but below 14.2.0.
    auto older = makeSimulatedOperatingSystem(*Scenario::fromJson({{"macosVersion", "14.1"}}));
    EXPECT_TRUE(older->isOperatingSystemAtLeast({14, 0, 0}));
    EXPECT_FALSE(older->isOperatingSystemAtLeast({14, 2, 0}));
    // Each malformed version must raise ScenarioError; the streamed string names the failing case
    // in the report.
    for (const char* bad : {"", "14.", "x", "14.2.1.5", "-1"}) {
        EXPECT_THROW(makeSimulatedOperatingSystem(*Scenario::fromJson({{"macosVersion", bad}})),
                     ScenarioError)
            << bad;
    }
}

TEST(Scenario, RejectsUnknownKeysAndBadFiles) {
    // A misspelled key is refused rather than ignored, and a top-level array is not a scenario.
    EXPECT_THROW(Scenario::fromJson({{"macosVersoin", "14.1"}}), ScenarioError);
    EXPECT_THROW(Scenario::fromJson(nlohmann::json::array()), ScenarioError);
    testing::TemporaryDirectory directory;
    // A file holding only "{" is truncated JSON; a file that does not exist is refused the same
    // way.
    const std::string broken = directory.writeFile("broken.json", "{");
    EXPECT_THROW(Scenario::fromFile(broken), ScenarioError);
    EXPECT_THROW(Scenario::fromFile(directory.path() + "/missing.json"), ScenarioError);
}

// What reading `value` as key "n" of "a.b" says: the number as text, or the refusal.
template <typename Read>
std::string readOutcome(const nlohmann::json& value, Read read) {
    // The value read is wrapped in a JSON value and dumped, so an integer prints as "1" and a
    // double zero as "0.0", which is why the expected outcomes are text.
    try {
        return nlohmann::json(read(nlohmann::json{{"n", value}})).dump();
    } catch (const ScenarioError& error) {
        return error.what();
    }
}

TEST(Scenario, NumbersOutsideTheirRangeAreRefusedWithTheKeyAndTheRange) {
    const auto whole = [](const nlohmann::json& object) {
        // Key "n", fallback 7, inclusive range 1 to 64, with "a.b" as the key's prefix in
        // messages.
        return integerValue(object, "n", 7, 1, 64, "a.b");
    };
    const auto seconds = [](const nlohmann::json& object) {
        // Range 0 to 0.5; the last argument is appended to the range message.
        return numberValue(object, "n", 7, 0, 0.5, "a.b", "seconds");
    };
    const std::string wholeRange = "\"a.b.n\" must be between 1 and 64.";
    const std::string secondsRange = "\"a.b.n\" must be between 0 and 0.5 seconds.";
    const struct {
        nlohmann::json value;
        std::string whole;
        std::string seconds;
    } cases[] = {
        {1, "1", secondsRange},
        {64, "64", secondsRange},
        {0, wholeRange, "0.0"},
        {65, wholeRange, secondsRange},
        {-1, wholeRange, secondsRange},
        // Too large for a signed 64-bit number: not -1, and not "negative".
        {18446744073709551615ull, wholeRange, secondsRange},
        {9223372036854775807ll, wholeRange, secondsRange},
        {nlohmann::json::parse("-9223372036854775808"), wholeRange, secondsRange},
        {0.5, "\"a.b.n\" must be a whole number.", "0.5"},
        {nlohmann::json::parse("0.5000000001"), "\"a.b.n\" must be a whole number.", secondsRange},
        {nlohmann::json::parse("-1e-300"), "\"a.b.n\" must be a whole number.", secondsRange},
        {nlohmann::json::parse("1e300"), "\"a.b.n\" must be a whole number.", secondsRange},
        {"2", "\"a.b.n\" must be a whole number.", "\"a.b.n\" must be a number."},
        {nullptr, "\"a.b.n\" must be a whole number.", "\"a.b.n\" must be a number."},
    };
    // Traces: 0.5 is the inclusive top of the seconds range but not whole; 0.5000000001 just
    // exceeds it; -1e-300 is negative however small; the string "2" and null are refused by type,
    // not converted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(readOutcome(c.value, whole), c.whole);
        EXPECT_EQ(readOutcome(c.value, seconds), c.seconds);
    }
    // A key that is not there reads as the fallback, whatever the range.
    EXPECT_EQ(whole(nlohmann::json::object()), 7);
    // The fallback 7 lies outside 0 to 0.5, so a missing key skips the range check.
    EXPECT_EQ(seconds(nlohmann::json::object()), 7);
}

TEST(Scenario, FilesAreReadOnlyUpToTheSizeLimit) {
    testing::TemporaryDirectory directory;
    // Whitespace around an object is valid JSON: a file of exactly the limit is a scenario.
    const std::string largest =
        directory.writeFile("largest.json", "{}" + std::string(maximumScenarioBytes - 2, ' '));
    // "{}" plus maximumScenarioBytes - 2 spaces is exactly the limit and parses to an empty
    // document.
    EXPECT_TRUE(Scenario::fromFile(largest)->document().empty());
    const struct {
        std::string path;
        std::string message;
    } refused[] = {
        {directory.writeFile("larger.json", "{}" + std::string(maximumScenarioBytes - 1, ' ')),
         "is larger than 16777216 bytes."},
        // Endless: refused after the limit and one byte more.
        {"/dev/zero", "is larger than 16777216 bytes."},
    };
    // Each path must throw; ADD_FAILURE flags one that was accepted, and the message must match
    // exactly, quoted path included.
    for (const auto& c : refused) {
        try {
            Scenario::fromFile(c.path);
            ADD_FAILURE() << c.path;
        } catch (const ScenarioError& error) {
            EXPECT_EQ(error.what(), "The simulation scenario \"" + c.path + "\" " + c.message);
        }
    }
    // A directory fails while reading, with the system's error text after the colon, a different
    // message from the size refusal.
    try {
        Scenario::fromFile(directory.path());
        ADD_FAILURE() << "a directory";
    } catch (const ScenarioError& error) {
        EXPECT_EQ(error.what(), "Cannot read the simulation scenario \"" + directory.path() +
                                    "\": Is a directory");
    }
}

TEST(Scenario, RecordsCallsAsJsonLines) {
    testing::TemporaryDirectory directory;
    const std::string record = directory.path() + "/calls.jsonl";
    // recordCalls names the output file; each record call appends one line with "call" first, then
    // the extra fields.
    auto scenario = Scenario::fromJson({{"recordCalls", record}});
    scenario->recorder()->record("First");
    scenario->recorder()->record("Second", {{"result", true}});
    EXPECT_EQ(testing::readFile(record), "{\"call\":\"First\"}\n{\"call\":\"Second\",\"result\":true}\n");
}

}  // namespace
}  // namespace norvi::simulation
