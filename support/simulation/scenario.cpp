/*
 * Loads, checks and answers questions about the JSON scenario that describes a simulated machine,
 * and records the platform calls made against it. scenarioFromEnvironment picks the default
 * machine or a file. fromFile reads at most one byte past the size limit, parses without
 * exceptions, and lets the constructor check the top-level keys, open the call record and build
 * the timing. Platform code then reads its section through the typed helpers at the end, which
 * throw ScenarioError naming the dotted key path. Errors raised while building from a file are
 * rethrown with the file's name, as unusable() does for later ones.
 */
#include "support/simulation/scenario.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "support/fd_write.h"

namespace norvi::simulation {
namespace {

// Every section a scenario may have; each platform reads and checks its own.
constexpr std::string_view topLevelKeys[] = {
    "comment",   "macosVersion",     "recordCalls", "timing",      "coreGraphics",
    "coreAudio", "screenCaptureKit", "speech",      "translation",
};

// The text goes between double quotes exactly as it is.
std::string quotedText(std::string_view text) { return "\"" + std::string(text) + "\""; }

ScenarioError unusableFile(const std::string& path, const ScenarioError& error) {
    return ScenarioError("The simulation scenario " + quotedText(path) + " is not usable: " +
                         error.what());
}

// A pointer into the object, null when the key is absent, so callers can tell missing from
// present-but-wrong.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// "coreAudio" and "devices" give "coreAudio.devices"; an empty `where` gives the key alone.
std::string path(std::string_view where, std::string_view key) {
    return where.empty() ? std::string(key) : std::string(where) + "." + std::string(key);
}

// A bound as the reader wrote it: 1048576, 0.5, never 1.048576e+06.
std::string boundText(double bound) {
    // Fixed form is never written in exponent form, and the largest double needs 309 whole digits,
    // which 400 bytes hold.
    char text[400];
    const auto written = std::to_chars(std::begin(text), std::end(text), bound,
                                       std::chars_format::fixed);
    return std::string(text, written.ptr);
}

}  // namespace

CallRecorder::CallRecorder(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (fd_ < 0) {
        throw ScenarioError("Cannot open the call record " + quotedText(path) + ": " +
                            std::strerror(errno));
    }
}

CallRecorder::~CallRecorder() { ::close(fd_); }

void CallRecorder::record(std::string_view call, const nlohmann::json& details) {
    // "call" is set before the merge, so a "call" key in `details` replaces it.
    nlohmann::json line = nlohmann::json::object();
    line["call"] = call;
    if (details.is_object()) {
        line.update(details);
    }
    // Compact output with no newlines inside keeps one record per line; invalid UTF-8 is replaced
    // instead of throwing. The text is built before the lock, so the lock covers only the write.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    writeAll(fd_, text);
}

Scenario::Scenario(nlohmann::json document, std::string source)
    : document_(std::move(document)), source_(std::move(source)) {
    // An empty `where` makes the message "The scenario must be a JSON object."
    requireObject(document_, "");
    for (const auto& [key, value] : document_.items()) {
        bool known = false;
        for (std::string_view candidate : topLevelKeys) {
            known = known || key == candidate;
        }
        if (!known) {
            throw ScenarioError("Unknown scenario key " + quotedText(key) + ".");
        }
    }
    // An absent or empty "recordCalls" means no recorder; a record file that cannot be opened
    // throws here.
    const std::string recordPath = stringValue(document_, "recordCalls", "", "");
    if (!recordPath.empty()) {
        recorder_ = std::make_shared<CallRecorder>(recordPath);
    }
    const auto timing = document_.find("timing");
    timing_ = timing == document_.end() ? std::make_unique<Timing>() : Timing::fromJson(*timing);
}

std::shared_ptr<const Scenario> Scenario::defaultMachine() {
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<const Scenario>(new Scenario(nlohmann::json::object(), ""));
}

std::shared_ptr<const Scenario> Scenario::fromJson(nlohmann::json document) {
    return std::shared_ptr<const Scenario>(new Scenario(std::move(document), ""));
}

int readFileAtMost(const std::string& path, std::size_t limit, std::string& contents) {
    contents.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    char chunk[65536];
    // Each read asks for no more than limit + 1 minus what is held, so contents never grow past
    // limit + 1 bytes. A file of exactly `limit` bytes ends at EOF; a longer one stops one byte
    // over.
    while (contents.size() <= limit) {
        const std::size_t wanted = std::min(sizeof chunk, limit + 1 - contents.size());
        const ssize_t got = ::read(fd, chunk, wanted);
        // A read interrupted by a signal is retried; any other failure keeps what was read and
        // returns its errno.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        contents.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return error;
}

std::shared_ptr<const Scenario> Scenario::fromFile(const std::string& path) {
    std::string contents;
    if (const int error = readFileAtMost(path, maximumScenarioBytes, contents); error != 0) {
        throw ScenarioError("Cannot read the simulation scenario " + quotedText(path) + ": " +
                            std::strerror(error));
    }
    // Only a file longer than the limit can have reached limit + 1 bytes.
    if (contents.size() > maximumScenarioBytes) {
        throw ScenarioError("The simulation scenario " + quotedText(path) + " is larger than " +
                            std::to_string(maximumScenarioBytes) + " bytes.");
    }
    // Passing false for exceptions makes a parse failure return a discarded value instead of
    // throwing.
    nlohmann::json document = nlohmann::json::parse(contents, nullptr, false);
    if (document.is_discarded()) {
        throw ScenarioError("The simulation scenario " + quotedText(path) + " is not valid JSON.");
    }
    // Errors from the constructor (unknown keys, a bad record path) get the file's name added.
    try {
        return std::shared_ptr<const Scenario>(new Scenario(std::move(document), path));
    } catch (const ScenarioError& error) {
        throw unusableFile(path, error);
    }
}

ScenarioError Scenario::unusable(const ScenarioError& error) const {
    return source_.empty() ? error : unusableFile(source_, error);
}

const nlohmann::json& Scenario::section(std::string_view name) const {
    // A static object, so the reference stays valid after the call returns.
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json* found = member(document_, name);
    return found ? *found : empty;
}

std::shared_ptr<const Scenario> scenarioFromEnvironment() {
    const char* selection = std::getenv("NORVI_SIMULATION");
    if (selection == nullptr || std::string_view(selection) == "default") {
        return Scenario::defaultMachine();
    }
    // An empty value is refused instead of being tried as a path.
    if (*selection == '\0') {
        throw ScenarioError("NORVI_SIMULATION is empty: set it to \"default\" or to the path of a "
                            "scenario file.");
    }
    return Scenario::fromFile(selection);
}

void requireObject(const nlohmann::json& value, std::string_view where) {
    if (!value.is_object()) {
        throw ScenarioError((where.empty() ? std::string("The scenario") : quotedText(where)) +
                            " must be a JSON object.");
    }
}

void requireKnownKeys(const nlohmann::json& object, std::initializer_list<std::string_view> keys,
                      std::string_view where) {
    requireObject(object, where);
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (std::string_view candidate : keys) {
            known = known || key == candidate;
        }
        if (!known) {
            throw ScenarioError("Unknown scenario key " + quotedText(path(where, key)) + ".");
        }
    }
}

bool boolValue(const nlohmann::json& object, std::string_view key, bool fallback,
               std::string_view where) {
    const nlohmann::json* value = member(object, key);
    // Only an absent key takes the fallback; a JSON null is refused like any other wrong type.
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) {
        throw ScenarioError(quotedText(path(where, key)) + " must be true or false.");
    }
    return value->get<bool>();
}

ScenarioError outOfRange(std::string_view name, double minimum, double maximum,
                         std::string_view unit) {
    return ScenarioError(quotedText(name) + " must be between " + boundText(minimum) + " and " +
                         boundText(maximum) + (unit.empty() ? "" : " " + std::string(unit)) + ".");
}

double numberValue(const nlohmann::json& object, std::string_view key, double fallback,
                   double minimum, double maximum, std::string_view where,
                   std::string_view unit) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_number()) {
        throw ScenarioError(quotedText(path(where, key)) + " must be a number.");
    }
    const double number = value->get<double>();
    // Written as a negation so that a value failing either comparison, NaN included, is refused.
    if (!(number >= minimum && number <= maximum)) {
        throw outOfRange(path(where, key), minimum, maximum, unit);
    }
    return number;
}

std::int64_t integerValue(const nlohmann::json& object, std::string_view key,
                          std::int64_t fallback, std::int64_t minimum, std::int64_t maximum,
                          std::string_view where) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return fallback;
    // A number written with a fraction, such as 1.0, counts as not whole.
    if (!value->is_number_integer()) {
        throw ScenarioError(quotedText(path(where, key)) + " must be a whole number.");
    }
    // Above 2^63 - 1 the value has no signed form (18446744073709551615 would read as -1).
    const bool tooLarge = value->is_number_unsigned() &&
                          value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
    // tooLarge is checked first, so an unsigned value above INT64_MAX never reaches the signed
    // comparisons.
    if (tooLarge || value->get<std::int64_t>() < minimum || value->get<std::int64_t>() > maximum) {
        // The bounds become doubles only for the message; boundText writes them in fixed form.
        throw outOfRange(path(where, key), static_cast<double>(minimum),
                         static_cast<double>(maximum));
    }
    return value->get<std::int64_t>();
}

std::string stringValue(const nlohmann::json& object, std::string_view key,
                        std::string_view fallback, std::string_view where) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return std::string(fallback);
    // Numbers and booleans are not turned into strings; anything but a string is refused.
    if (!value->is_string()) {
        throw ScenarioError(quotedText(path(where, key)) + " must be a string.");
    }
    return value->get<std::string>();
}

}  // namespace norvi::simulation
