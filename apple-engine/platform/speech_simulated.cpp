/*
 * Builds a simulated speech recognizer from a scenario's "speech" section. readScript turns the
 * JSON into a SpeechScript, and SimulatedSpeech answers locale, asset and format queries from it,
 * recording most calls when the scenario has a recorder. makeTranscriber gives a transcriber that
 * owns a result queue. makeAnalyzer pairs that transcriber with an analyzer whose start launches a
 * detached thread; the thread feeds each audio buffer to a ScriptedRecognizer (when "results" is
 * given) or an EnergyRecognizer, and these push onto the queue through a ResultSink. The thread
 * ends only once the input has ended and finalizeAndFinishThroughEndOfInput has been called, and
 * that call waits for the thread, so it needs a successful start first.
 */
#include "apple-engine/platform/speech_simulated.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "apple-engine/async_queue.h"
#include "apple-engine/platform/queue_result_sequence.h"

namespace norvi::engine {
namespace {

using simulation::ScenarioError;
using Clock = std::chrono::steady_clock;

// Path prefix for errors about keys read at the top of the section, so a message names
// "speech.available" and the like.
constexpr std::string_view section = "speech";

// One entry of "results": what the recognizer reports, and the point on the audio time line at
// which ScriptedRecognizer releases it.
struct ScriptedResult {
    SpeechResult result;
    double deliverAt = 0;  // audio time at which the recognizer hands the result over
};

// How an asset installation behaves. With failAfter set, the download throws `failure` after that
// many seconds instead of installing, and duration then only paces the progress fraction.
// requestFailure makes the request itself throw, and noRequest makes it return none.
struct InstallationScript {
    double duration = 1.0;
    std::optional<double> failAfter;
    std::string failure = "The speech model download failed.";
    std::optional<std::string> requestFailure;
    bool noRequest = false;
};

// The recognizer a scenario describes; each default applies when its key is absent. With "results"
// present the scripted results are replayed; otherwise energy detection speaks `transcript`. When
// equivalents is present it replaces the search of `supported` for equivalent locales.
struct SpeechScript {
    bool available = true;
    std::vector<std::string> supported{"en_US", "en_GB", "de_DE", "fr_FR"};
    std::optional<std::map<std::string, std::string>> equivalents;
    std::vector<std::string> installed{"en_US", "en_GB"};
    InstallationScript installation;
    std::optional<AudioFormat> audioFormat =
        AudioFormat{CommonFormat::pcmFormatInt16, 16000.0, 1, true};
    std::optional<std::string> setContextFailure;
    std::optional<std::string> startFailure;
    std::optional<std::vector<ScriptedResult>> results;
    std::vector<std::string> transcript;  // one sentence per stretch of speech, in order
    std::optional<std::size_t> failAfterResults;
    std::string resultsFailure = "The recognizer failed.";
    std::optional<std::string> finalizeFailure;
};

// ---- reading the scenario ----

std::string at(std::string_view where, std::string_view key) {
    // Dotted key path for error messages: at("speech", "results") gives "speech.results".
    return std::string(where) + "." + std::string(key);
}

// An absent key gives `fallback`. A present key must be an array holding only strings, and an
// empty array gives an empty list rather than the fallback.
std::vector<std::string> stringList(const nlohmann::json& object, std::string_view key,
                                    std::vector<std::string> fallback, std::string_view where) {
    const auto found = object.find(key);
    if (found == object.end())
        return fallback;
    std::vector<std::string> list;
    if (found->is_array()) {
        for (const nlohmann::json& item : *found) {
            // Stopping at the first non-string leaves the list shorter than the array, and the
            // size check below turns that into the error.
            if (!item.is_string())
                break;
            list.push_back(item.get<std::string>());
        }
        if (list.size() == found->size())
            return list;
    }
    throw ScenarioError("\"" + at(where, key) + "\" must be an array of strings.");
}

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key,
                                          std::string_view where) {
    // Absent means nullopt, so an empty string given in the scenario still counts as set and still
    // fails the call.
    if (!object.contains(key))
        return std::nullopt;
    return simulation::stringValue(object, key, "", where);
}

// Times are numbers, or "nan", "inf" and "-inf" for the ranges a recognizer should never give.
double timeValue(const nlohmann::json& object, std::string_view key, std::string_view where) {
    const auto found = object.find(key);
    // The string check comes first, so any other text gets the message listing the allowed words
    // rather than a generic type error.
    if (found != object.end() && found->is_string()) {
        const std::string text = found->get<std::string>();
        if (text == "nan")
            return std::numeric_limits<double>::quiet_NaN();
        if (text == "inf")
            return std::numeric_limits<double>::infinity();
        if (text == "-inf")
            return -std::numeric_limits<double>::infinity();
        throw ScenarioError("\"" + at(where, key) +
                            "\" must be a number, \"nan\", \"inf\" or \"-inf\".");
    }
    // start and end have no default: every scripted result must give both.
    if (found == object.end()) {
        throw ScenarioError("\"" + at(where, key) + "\" is missing.");
    }
    // Any number: scripted results stand for what a recognizer might give, however odd.
    return simulation::numberValue(object, key, 0, -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::infinity(), where);
}

// Maps the scenario's sample-format names onto CommonFormat, rejecting any other name.
CommonFormat commonFormatValue(const std::string& name, std::string_view where) {
    if (name == "int16")
        return CommonFormat::pcmFormatInt16;
    if (name == "int32")
        return CommonFormat::pcmFormatInt32;
    if (name == "float32")
        return CommonFormat::pcmFormatFloat32;
    if (name == "float64")
        return CommonFormat::pcmFormatFloat64;
    throw ScenarioError(
        "\"" + std::string(where) +
        ".commonFormat\" must be \"int16\", \"int32\", \"float32\" or \"float64\".");
}

// A null value means the recognizer offers no audio format, which bestAvailableAudioFormat then
// reports as nullopt. Missing keys default to int16, 16000 Hz, one channel, interleaved.
std::optional<AudioFormat> audioFormatValue(const nlohmann::json& value) {
    constexpr std::string_view where = "speech.audioFormat";
    if (value.is_null())
        return std::nullopt;
    simulation::requireKnownKeys(
        value, {"commonFormat", "sampleRate", "channelCount", "interleaved"}, where);
    // The 0..64 bounds keep the cast to uint32 below in range; zero channels is accepted.
    const std::int64_t channels = simulation::integerValue(value, "channelCount", 1, 0, 64, where);
    return AudioFormat{
        commonFormatValue(simulation::stringValue(value, "commonFormat", "int16", where), where),
        simulation::numberValue(value, "sampleRate", 16000.0, 1, simulation::highestScenarioRate,
                                where, "Hz"),
        static_cast<std::uint32_t>(channels),
        simulation::boolValue(value, "interleaved", true, where),
    };
}

InstallationScript installationValue(const nlohmann::json& value) {
    constexpr std::string_view where = "speech.installation";
    simulation::requireKnownKeys(
        value, {"duration", "failAfter", "failure", "requestFailure", "noRequest"}, where);
    InstallationScript script;
    script.duration = simulation::numberValue(value, "duration", script.duration, 0,
                                              simulation::longestScenarioSeconds, where, "seconds");
    // Only the key's presence makes the installation fail; duration is still read and drives the
    // progress fraction.
    if (value.contains("failAfter")) {
        script.failAfter = simulation::numberValue(
            value, "failAfter", 0, 0, simulation::longestScenarioSeconds, where, "seconds");
    }
    script.failure = simulation::stringValue(value, "failure", script.failure, where);
    script.requestFailure = optionalString(value, "requestFailure", where);
    script.noRequest = simulation::boolValue(value, "noRequest", false, where);
    return script;
}

// Results keep their array order, which is also the order ScriptedRecognizer releases them in.
std::vector<ScriptedResult> resultsValue(const nlohmann::json& value) {
    if (!value.is_array()) {
        throw ScenarioError("\"speech.results\" must be an array of results.");
    }
    std::vector<ScriptedResult> results;
    for (std::size_t index = 0; index < value.size(); ++index) {
        const std::string where = "speech.results[" + std::to_string(index) + "]";
        const nlohmann::json& item = value[index];
        simulation::requireKnownKeys(item, {"text", "start", "end", "isFinal", "deliverAt"}, where);
        ScriptedResult scripted;
        scripted.result.text = simulation::stringValue(item, "text", "", where);
        scripted.result.start = timeValue(item, "start", where);
        scripted.result.end = timeValue(item, "end", where);
        scripted.result.isFinal = simulation::boolValue(item, "isFinal", false, where);
        const double end = scripted.result.end;
        // Without deliverAt a result arrives once the audio reaches its end: end 2.5 is delivered
        // with the buffer that carries the stream past 2.5 s. An end of "nan" or "inf" gives 0,
        // which the first buffer reaches.
        scripted.deliverAt = item.contains("deliverAt")
                                 ? simulation::numberValue(item, "deliverAt", 0, 0,
                                                           simulation::longestScenarioSeconds,
                                                           where, "seconds")
                                 : (std::isfinite(end) ? end : 0);
        results.push_back(std::move(scripted));
    }
    return results;
}

SpeechScript readScript(const nlohmann::json& value) {
    simulation::requireKnownKeys(
        value,
        {"available", "supportedLocales", "equivalentLocales", "installedLocales", "installation",
         "audioFormat", "setContextFailure", "startFailure", "results", "transcript",
         "resultsFailure", "finalizeFailure", "audioConversion"},
        section);
    SpeechScript script;
    script.available = simulation::boolValue(value, "available", true, section);
    script.supported = stringList(value, "supportedLocales", script.supported, section);
    script.installed = stringList(value, "installedLocales", script.installed, section);
    // An empty object still sets equivalents, so then no locale has an equivalent at all.
    if (const auto found = value.find("equivalentLocales"); found != value.end()) {
        simulation::requireObject(*found, "speech.equivalentLocales");
        script.equivalents.emplace();
        for (const auto& [requested, supported] : found->items()) {
            if (!supported.is_string()) {
                throw ScenarioError("\"speech.equivalentLocales." + requested +
                                    "\" must be a string.");
            }
            (*script.equivalents)[requested] = supported.get<std::string>();
        }
    }
    if (const auto found = value.find("installation"); found != value.end()) {
        script.installation = installationValue(*found);
    }
    if (const auto found = value.find("audioFormat"); found != value.end()) {
        script.audioFormat = audioFormatValue(*found);
    }
    script.setContextFailure = optionalString(value, "setContextFailure", section);
    script.startFailure = optionalString(value, "startFailure", section);
    script.finalizeFailure = optionalString(value, "finalizeFailure", section);
    if (const auto found = value.find("results"); found != value.end()) {
        script.results = resultsValue(*found);
    }
    script.transcript = stringList(value, "transcript", {}, section);
    if (const auto found = value.find("resultsFailure"); found != value.end()) {
        constexpr std::string_view where = "speech.resultsFailure";
        simulation::requireKnownKeys(*found, {"afterResults", "message"}, where);
        // afterResults 0 fails the sequence as soon as the analyzer starts, before any result; 2
        // fails it right after the second.
        const std::int64_t after = simulation::integerValue(
            *found, "afterResults", 0, 0, simulation::largestScenarioCount, where);
        script.failAfterResults = static_cast<std::size_t>(after);
        script.resultsFailure =
            simulation::stringValue(*found, "message", script.resultsFailure, where);
    }
    return script;
}

// The seeded delays of the scenario's "timing": one site for each place where the recognizer
// hands control back to the program. Without "timing" none of them waits.
struct Delays {
    // Each site is looked up once by name. Copies of Delays, held by the speech object, each
    // analyzer and each installation request, share the same DelaySite objects.
    explicit Delays(const simulation::Timing& timing)
        : analyzerStart(timing.site("speech.analyzerStart")),
          results(timing.site("speech.results")),
          finalize(timing.site("speech.finalize")),
          installationProgress(timing.site("speech.installationProgress")),
          downloadAndInstall(timing.site("speech.downloadAndInstall")) {}

    std::shared_ptr<simulation::DelaySite> analyzerStart;
    std::shared_ptr<simulation::DelaySite> results;
    std::shared_ptr<simulation::DelaySite> finalize;
    std::shared_ptr<simulation::DelaySite> installationProgress;
    std::shared_ptr<simulation::DelaySite> downloadAndInstall;
};

// ---- recognizers ----

// Hands results to the transcriber's sequence, failing it after the scripted count. Each
// result and the end of the sequence first wait their seeded delay, on the analyzer's thread,
// as a slow recognizer would.
class ResultSink {
  public:
    // Checking here makes a zero count fail the queue when the sink is built, which happens inside
    // the analyzer's start.
    ResultSink(std::shared_ptr<AsyncQueue<SpeechResult>> queue,
               std::optional<std::size_t> failAfter, std::string failure,
               std::shared_ptr<simulation::DelaySite> delays)
        : queue_(std::move(queue)),
          failAfter_(failAfter),
          failure_(std::move(failure)),
          delays_(std::move(delays)) {
        failIfDue();
    }

    // Once the queue has failed, further results are dropped without waiting their delay. The
    // count rises after the push, so the failure comes right after the allowed number of results.
    void emit(SpeechResult result) {
        if (failed_)
            return;
        delays_->wait();
        queue_->push(std::move(result));
        ++delivered_;
        failIfDue();
    }

    // After a failure the queue is already finished with the error, so it is not finished a second
    // time.
    void finish() {
        if (failed_)
            return;
        delays_->wait();
        queue_->finish();
    }

  private:
    void failIfDue() {
        // failed_ guards against finishing the queue twice, and it silences emit and finish
        // afterwards.
        if (failAfter_ && delivered_ >= *failAfter_ && !failed_) {
            failed_ = true;
            queue_->finish(std::make_exception_ptr(SpeechError(failure_)));
        }
    }

    std::shared_ptr<AsyncQueue<SpeechResult>> queue_;
    std::optional<std::size_t> failAfter_;
    std::string failure_;
    std::shared_ptr<simulation::DelaySite> delays_;
    std::size_t delivered_ = 0;
    bool failed_ = false;
};

// Both calls run on the analyzer's thread: onAudio for each buffer in input order, then onEnd
// once, after input has ended and finalization has been asked for.
class Recognizer {
  public:
    virtual ~Recognizer() = default;
    virtual void onAudio(const PcmBuffer& buffer, ResultSink& sink) = 0;
    virtual void onEnd(ResultSink& sink) = 0;
};

// Hands over each scripted result once the audio time line has reached it.
class ScriptedRecognizer final : public Recognizer {
  public:
    explicit ScriptedRecognizer(std::vector<ScriptedResult> script) : script_(std::move(script)) {}

    // Audio time is the frame count received so far over the buffer's rate, counted after the
    // buffer. At 16 kHz with 1600-frame buffers, the third buffer brings time to 0.3, releasing
    // results with deliverAt up to 0.3. Results go strictly in script order, so a due result
    // listed after one that is not yet due waits behind it.
    void onAudio(const PcmBuffer& buffer, ResultSink& sink) override {
        frames_ += buffer.frameLength();
        const double now = static_cast<double>(frames_) / buffer.format().sampleRate;
        while (next_ < script_.size() && script_[next_].deliverAt <= now) {
            sink.emit(script_[next_++].result);
        }
    }

    // Whatever the audio never reached is flushed at the end, regardless of deliverAt.
    void onEnd(ResultSink& sink) override {
        while (next_ < script_.size())
            sink.emit(script_[next_++].result);
    }

  private:
    std::vector<ScriptedResult> script_;
    std::size_t next_ = 0;
    std::uint64_t frames_ = 0;
};

// Finds stretches of speech by their energy in 10 ms windows of channel 0. Each stretch gives
// a volatile result every 0.5 s and one final result when 0.3 s of silence follow it (or the
// input ends). The n-th stretch says the transcript's n-th sentence, revealing one more of its
// words with each volatile result and all of them in the final one; past the transcript's end
// (or without one) a stretch has one word per half second, "one two three ...".
class EnergyRecognizer final : public Recognizer {
  public:
    explicit EnergyRecognizer(std::vector<std::string> transcript)
        : transcript_(std::move(transcript)) {}

    // A window is a hundredth of a second of frames, at least one: 160 at 16 kHz, 441 at 44.1 kHz.
    // Because inWindow_ and energy_ persist across calls, a window can span two buffers. Only
    // channel 0 is read.
    void onAudio(const PcmBuffer& buffer, ResultSink& sink) override {
        rate_ = buffer.format().sampleRate;
        window_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(rate_ / 100)));
        for (std::uint32_t frame = 0; frame < buffer.frameLength(); ++frame) {
            const double value = buffer.sample(frame, 0);
            energy_ += value * value;
            if (++inWindow_ == window_)
                closeWindow(sink);
        }
    }

    void onEnd(ResultSink& sink) override {
        // The last partial window is closed too, so trailing audio still counts, and a stretch
        // still open then gets its final result.
        if (inWindow_ > 0)
            closeWindow(sink);
        if (inSpeech_)
            emitFinal(sink);
    }

  private:
    static constexpr double threshold = 0.01;  // RMS, about -40 dBFS
    // The pace of volatile results, and of words in the counted fallback.
    static constexpr double wordLength = 0.5;
    // The silence after the last loud window that ends a stretch: 30 windows of 10 ms.
    static constexpr double pauseLength = 0.3;

    // Splits on single spaces only, skipping runs of them: "  a  b " gives "a" and "b". The last
    // word's find returns npos, which min clamps to the end.
    static std::vector<std::string> splitWords(const std::string& sentence) {
        std::vector<std::string> words;
        std::size_t at = 0;
        while ((at = sentence.find_first_not_of(' ', at)) != std::string::npos) {
            const std::size_t end = std::min(sentence.find(' ', at), sentence.size());
            words.push_back(sentence.substr(at, end - at));
            at = end;
        }
        return words;
    }

    // The first `count` words of this stretch's sentence, or its whole sentence when `final`.
    std::string words(std::size_t count, bool final) const {
        // A final result returns the sentence exactly as written, spaces included, while volatile
        // ones rejoin its first words with single spaces, never more words than it has.
        if (stretch_ < transcript_.size()) {
            const std::vector<std::string> all = splitWords(transcript_[stretch_]);
            if (final)
                return transcript_[stretch_];
            std::string text;
            for (std::size_t index = 0; index < std::min(count, all.size()); ++index)
                text += (index > 0 ? " " : "") + all[index];
            return text;
        }
        // The counted fallback gives at least one word and repeats every ten: a count of 12 gives
        // "one" through "ten", then "one two".
        static constexpr const char* names[] = {"one", "two",   "three", "four", "five",
                                                "six", "seven", "eight", "nine", "ten"};
        std::string text;
        for (std::size_t index = 0; index < std::max<std::size_t>(count, 1); ++index) {
            if (index > 0)
                text += ' ';
            text += names[index % 10];
        }
        return text;
    }

    void closeWindow(ResultSink& sink) {
        // A window's times come from the frames closed before and after it, so the time line is
        // continuous across buffers.
        const double start = static_cast<double>(framesDone_) / rate_;
        framesDone_ += inWindow_;
        const double end = static_cast<double>(framesDone_) / rate_;
        const bool loud = std::sqrt(energy_ / static_cast<double>(inWindow_)) >= threshold;
        energy_ = 0;
        inWindow_ = 0;
        if (loud) {
            // The first loud window opens a stretch at its own start, with the first volatile
            // result due half a second later.
            if (!inSpeech_) {
                inSpeech_ = true;
                stretchStart_ = start;
                nextVolatile_ = start + wordLength;
                volatiles_ = 0;
            }
            lastLoudEnd_ = end;
            // The tolerance absorbs rounding when comparing the window end with start plus
            // multiples of 0.5. Volatile results come only from loud windows, so quiet windows
            // inside a stretch add none.
            if (end >= nextVolatile_ - 1e-9) {
                // Transcript stretches reveal one more word per volatile result; counted stretches
                // take their word count from elapsed time. For example, 1.0 s after the stretch
                // start, llround(2.0) gives "one two".
                const std::size_t count = stretch_ < transcript_.size()
                                              ? ++volatiles_
                                              : static_cast<std::size_t>(std::llround(
                                                    (end - stretchStart_) / wordLength));
                sink.emit({words(count, false), stretchStart_, end, false});
                nextVolatile_ += wordLength;
            }
        } else if (inSpeech_ && end - lastLoudEnd_ >= pauseLength - 1e-9) {
            emitFinal(sink);
        }
    }

    void emitFinal(ResultSink& sink) {
        // For counted stretches the word count comes from the loud span: 1.2 s gives llround(2.4),
        // which is 2 words, and a single 10 ms window gives 0, which words raises to "one".
        // Transcript stretches ignore the count.
        const double length = lastLoudEnd_ - stretchStart_;
        sink.emit({words(static_cast<std::size_t>(std::llround(length / wordLength)), true),
                   stretchStart_, lastLoudEnd_, true});
        inSpeech_ = false;
        // Moves on to the transcript's next sentence for the next stretch.
        ++stretch_;
    }

    std::vector<std::string> transcript_;
    std::size_t stretch_ = 0;    // stretches finished so far
    std::size_t volatiles_ = 0;  // volatile results of the current stretch
    // Placeholder until the first buffer sets the real rate.
    double rate_ = 16000;
    std::uint64_t window_ = 160;
    // Frames in the window being filled, and energy_ holds the sum of their squared samples.
    std::uint64_t inWindow_ = 0;
    // Frames in closed windows, the base of every reported time.
    std::uint64_t framesDone_ = 0;
    double energy_ = 0;
    bool inSpeech_ = false;
    double stretchStart_ = 0;
    double lastLoudEnd_ = 0;
    double nextVolatile_ = 0;
};

// ---- platform objects ----

class Installed {
  public:
    // The installed locale identifiers, seeded from the script and shared by the speech object and
    // its installation requests. The mutex lets an installation add an identifier while other
    // calls read the set.
    explicit Installed(std::vector<std::string> identifiers)
        : identifiers_(std::move(identifiers)) {}

    bool contains(const std::string& identifier) {
        std::lock_guard lock(mutex_);
        return std::find(identifiers_.begin(), identifiers_.end(), identifier) !=
               identifiers_.end();
    }
    // Adding a locale that is already installed leaves the list unchanged.
    void add(const std::string& identifier) {
        std::lock_guard lock(mutex_);
        if (std::find(identifiers_.begin(), identifiers_.end(), identifier) == identifiers_.end()) {
            identifiers_.push_back(identifier);
        }
    }
    // Returns a copy taken under the lock.
    std::vector<std::string> list() {
        std::lock_guard lock(mutex_);
        return identifiers_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> identifiers_;
};

class SimulatedTranscriber final : public SpeechTranscriber {
  public:
    explicit SimulatedTranscriber(Locale locale) : locale_(std::move(locale)) {}
    const Locale& locale() const override { return locale_; }
    // Each call wraps the one queue the transcriber created at construction, so results can be
    // taken before any analyzer runs.
    std::shared_ptr<SpeechResultSequence> results() override {
        return std::make_shared<QueueResultSequence>(queue_);
    }
    // How the analyzer's ResultSink reaches this transcriber's queue.
    const std::shared_ptr<AsyncQueue<SpeechResult>>& queue() const { return queue_; }

  private:
    Locale locale_;
    std::shared_ptr<AsyncQueue<SpeechResult>> queue_ = std::make_shared<AsyncQueue<SpeechResult>>();
};

class Progress final : public InstallationProgress {
  public:
    Progress(double duration, std::shared_ptr<simulation::DelaySite> delays)
        : duration_(duration), delays_(std::move(delays)) {}

    // Answered after the seeded delay, read before it: the reader may have been held up
    // between reading the fraction and using it.
    double fractionCompleted() const override {
        const double fraction = currentFraction();
        delays_->wait();
        return fraction;
    }
    // Stores the steady clock as a raw count, with zero meaning not started.
    void start() { started_.store(Clock::now().time_since_epoch().count()); }
    void complete() { done_.store(true); }

  private:
    double currentFraction() const {
        // A completed installation reads 1. Before start it reads 0. Otherwise it is elapsed time
        // over duration, clamped: with duration 4, one second in gives 0.25. A duration of zero or
        // less reads 1 at once.
        if (done_.load())
            return 1;
        const auto started = started_.load();
        if (started == Clock::time_point::rep{})
            return 0;
        const double elapsed = std::chrono::duration<double>(Clock::now().time_since_epoch() -
                                                             Clock::duration(started))
                                   .count();
        return duration_ <= 0 ? 1 : std::clamp(elapsed / duration_, 0.0, 1.0);
    }

    double duration_;
    std::shared_ptr<simulation::DelaySite> delays_;
    std::atomic<Clock::time_point::rep> started_{};
    std::atomic<bool> done_{false};
};

class SimulatedInstallationRequest final : public AssetInstallationRequest {
  public:
    // Progress is built from duration even when failAfter is set. With failAfter 1 and duration 4,
    // the failure comes when the fraction reads about 0.25, and it never completes.
    SimulatedInstallationRequest(InstallationScript script, std::string locale,
                                 std::shared_ptr<Installed> installed,
                                 std::shared_ptr<simulation::CallRecorder> recorder,
                                 const Delays& delays)
        : script_(std::move(script)),
          locale_(std::move(locale)),
          installed_(std::move(installed)),
          recorder_(std::move(recorder)),
          progress_(std::make_shared<Progress>(script_.duration, delays.installationProgress)),
          delays_(delays.downloadAndInstall) {}

    std::shared_ptr<const InstallationProgress> progress() const override { return progress_; }

    // The wait is failAfter when the script fails and duration otherwise, plus the site's next
    // seeded delay, all on an asio timer. On failure the locale is never added and progress stays
    // short of 1; on success the locale is added before progress completes.
    asio::awaitable<void> downloadAndInstall() override {
        if (recorder_)
            recorder_->record("downloadAndInstall", {{"locale", locale_}});
        progress_->start();
        const bool fails = script_.failAfter.has_value();
        const double wait = fails ? *script_.failAfter : script_.duration;
        const auto executor = co_await asio::this_coro::executor;
        // The seeded delay on a timer too: the caller's executor goes on meanwhile.
        asio::steady_timer timer(executor, std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(wait)) +
                                               delays_->next());
        co_await timer.async_wait(asio::use_awaitable);
        if (fails)
            throw SpeechError(script_.failure);
        installed_->add(locale_);
        progress_->complete();
    }

  private:
    InstallationScript script_;
    std::string locale_;
    std::shared_ptr<Installed> installed_;
    std::shared_ptr<simulation::CallRecorder> recorder_;
    std::shared_ptr<Progress> progress_;
    std::shared_ptr<simulation::DelaySite> delays_;
};

// What the analyzer's worker thread and the analyzer share.
struct AnalyzerRun {
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the finalizing caller; the worker waits for it once input has ended.
    bool finalizeRequested = false;
    // Set by the worker after the queue has been finished; the finalizing caller waits for it.
    bool finished = false;
};

class SimulatedAnalyzer final : public SpeechAnalyzer {
  public:
    SimulatedAnalyzer(std::shared_ptr<const SpeechScript> script,
                      std::shared_ptr<SimulatedTranscriber> transcriber,
                      std::shared_ptr<simulation::CallRecorder> recorder, const Delays& delays)
        : script_(std::move(script)),
          transcriber_(std::move(transcriber)),
          recorder_(std::move(recorder)),
          delays_(delays) {}

    // The call is recorded, contextual strings by tag, before any scripted failure is thrown, so a
    // failing call still shows up.
    void setContext(const AnalysisContext& context) override {
        if (recorder_) {
            nlohmann::json strings = nlohmann::json::object();
            for (const auto& [tag, terms] : context.contextualStrings)
                strings[tag] = terms;
            recorder_->record("setContext", {{"contextualStrings", strings}});
        }
        if (script_->setContextFailure)
            throw SpeechError(*script_->setContextFailure);
    }

    void start(std::shared_ptr<AnalyzerInputStream> input) override {
        if (recorder_)
            recorder_->record("analyzerStart");
        // A scripted start failure waits its delay and throws without starting any thread, so no
        // results ever arrive.
        if (script_->startFailure) {
            delays_.analyzerStart->wait();
            throw SpeechError(*script_->startFailure);
        }
        // Each start builds a fresh recognizer with its own copy of the scripted results or
        // transcript.
        std::unique_ptr<Recognizer> recognizer;
        if (script_->results) {
            recognizer = std::make_unique<ScriptedRecognizer>(*script_->results);
        } else {
            recognizer = std::make_unique<EnergyRecognizer>(script_->transcript);
        }
        // Detached: the thread waits for input that only the end of standard input finishes,
        // and a failed run must be able to exit without it.
        std::thread(analyze, std::move(input), std::move(recognizer),
                    ResultSink(transcriber_->queue(), script_->failAfterResults,
                               script_->resultsFailure, delays_.results),
                    run_)
            .detach();
        // Analysis has begun: results, and even their end, may come before start returns.
        delays_.analyzerStart->wait();
    }

    // Seeded delays come before and after the handshake. Setting the flag wakes the worker, which
    // may itself still be waiting for the input to end, and returning only after finished means
    // every result and the queue's end have already been pushed. The scripted finalize failure is
    // thrown after all that, so results are complete even then.
    void finalizeAndFinishThroughEndOfInput() override {
        if (recorder_)
            recorder_->record("finalizeAndFinishThroughEndOfInput");
        delays_.finalize->wait();
        std::unique_lock lock(run_->mutex);
        run_->finalizeRequested = true;
        run_->changed.notify_all();
        run_->changed.wait(lock, [&] { return run_->finished; });
        lock.unlock();
        delays_.finalize->wait();
        if (script_->finalizeFailure)
            throw SpeechError(*script_->finalizeFailure);
    }

  private:
    // All audio given before the end of the input is recognised; the rest of the results
    // follow once finalization has been asked for.
    static void analyze(std::shared_ptr<AnalyzerInputStream> input,
                        std::unique_ptr<Recognizer> recognizer, ResultSink sink,
                        std::shared_ptr<AnalyzerRun> run) {
        // Items without a buffer are skipped. The loop ends only when the input stream reports its
        // end.
        while (std::optional<AnalyzerInput> item = input->next()) {
            if (item->buffer)
                recognizer->onAudio(*item->buffer, sink);
        }
        std::unique_lock lock(run->mutex);
        // If finalization was asked for before the input ended, the predicate already holds and
        // this does not wait.
        run->changed.wait(lock, [&] { return run->finalizeRequested; });
        recognizer->onEnd(sink);
        sink.finish();
        // Set under the same lock finalize waits on, so its wake-up cannot be missed.
        run->finished = true;
        run->changed.notify_all();
    }

    std::shared_ptr<const SpeechScript> script_;
    std::shared_ptr<SimulatedTranscriber> transcriber_;
    std::shared_ptr<simulation::CallRecorder> recorder_;
    Delays delays_;
    std::shared_ptr<AnalyzerRun> run_ = std::make_shared<AnalyzerRun>();
};

class SimulatedSpeech final : public Speech {
  public:
    // The script is shared read-only with every analyzer. installed_ starts from the script's list
    // and grows with successful installations.
    SimulatedSpeech(SpeechScript script, std::shared_ptr<simulation::CallRecorder> recorder,
                    Delays delays)
        : script_(std::make_shared<const SpeechScript>(std::move(script))),
          installed_(std::make_shared<Installed>(script_->installed)),
          recorder_(std::move(recorder)),
          delays_(std::move(delays)) {}

    bool isAvailable() override { return script_->available; }

    // With an equivalents map, only an exact key lookup counts and the supported list is not
    // consulted. Without one, hyphens become underscores and the result must be listed: "en-US"
    // gives "en_US", and "en" gives nothing.
    std::optional<Locale> supportedLocaleEquivalentTo(const Locale& locale) override {
        std::optional<Locale> found;
        if (script_->equivalents) {
            const auto entry = script_->equivalents->find(locale.identifier);
            if (entry != script_->equivalents->end())
                found = Locale::fromIdentifier(entry->second);
        } else {
            std::string underscored = locale.identifier;
            std::replace(underscored.begin(), underscored.end(), '-', '_');
            if (std::find(script_->supported.begin(), script_->supported.end(), underscored) !=
                script_->supported.end()) {
                found = Locale::fromIdentifier(underscored);
            }
        }
        record("supportedLocaleEquivalentTo",
               {{"locale", locale.identifier},
                {"result", found ? nlohmann::json(found->identifier) : nullptr}});
        return found;
    }

    std::vector<Locale> supportedLocales() override {
        record("supportedLocales");
        return locales(script_->supported);
    }

    // Reflects installations completed so far; this query is not recorded.
    std::vector<Locale> installedLocales() override { return locales(installed_->list()); }

    std::shared_ptr<SpeechTranscriber> makeTranscriber(const Locale& locale,
                                                       TranscriberOptions options) override {
        // Options are only recorded: volatile results are produced whatever volatileResults says.
        record("makeTranscriber",
               {{"locale", locale.identifier}, {"volatileResults", options.volatileResults}});
        return std::make_shared<SimulatedTranscriber>(locale);
    }

    // Identifiers are compared exactly against the supported list, without equivalents. One
    // unsupported module makes the answer unsupported at once, even if others are installed, and
    // an empty module list counts as installed.
    AssetStatus assetStatus(const SpeechModules& modules) override {
        bool allInstalled = true;
        for (const auto& module : modules) {
            const std::string& identifier = module->locale().identifier;
            if (std::find(script_->supported.begin(), script_->supported.end(), identifier) ==
                script_->supported.end()) {
                return AssetStatus::unsupported;
            }
            allInstalled = allInstalled && installed_->contains(identifier);
        }
        return allInstalled ? AssetStatus::installed : AssetStatus::supported;
    }

    // Checks run in order: record, scripted request failure, noRequest or no modules, then an
    // already-installed locale, each of the last two giving no request. Only the first module's
    // locale is installed, and it is not checked against the supported list.
    std::shared_ptr<AssetInstallationRequest> assetInstallationRequest(
        const SpeechModules& modules) override {
        record("assetInstallationRequest");
        const InstallationScript& installation = script_->installation;
        if (installation.requestFailure)
            throw SpeechError(*installation.requestFailure);
        if (installation.noRequest || modules.empty())
            return nullptr;
        const std::string& identifier = modules.front()->locale().identifier;
        if (installed_->contains(identifier))
            return nullptr;
        return std::make_shared<SimulatedInstallationRequest>(installation, identifier, installed_,
                                                              recorder_, delays_);
    }

    // The modules do not matter; the scripted format, or its absence, is returned as is.
    std::optional<AudioFormat> bestAvailableAudioFormat(const SpeechModules&) override {
        return script_->audioFormat;
    }

    // Only the first module is considered, and it must be a transcriber made by a SimulatedSpeech,
    // since the analyzer pushes into that transcriber's own queue.
    std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const SpeechModules& modules) override {
        std::shared_ptr<SimulatedTranscriber> transcriber;
        if (!modules.empty())
            transcriber = std::dynamic_pointer_cast<SimulatedTranscriber>(modules.front());
        if (!transcriber)
            throw SpeechError("The analyzer needs a transcriber of this recognizer.");
        return std::make_shared<SimulatedAnalyzer>(script_, std::move(transcriber), recorder_,
                                                   delays_);
    }

  private:
    // Converts identifiers to locales in list order.
    static std::vector<Locale> locales(const std::vector<std::string>& identifiers) {
        std::vector<Locale> list;
        for (const std::string& identifier : identifiers)
            list.push_back(Locale::fromIdentifier(identifier));
        return list;
    }

    // Without a recorder nothing is recorded.
    void record(std::string_view call, const nlohmann::json& details = nullptr) {
        if (recorder_)
            recorder_->record(call, details);
    }

    std::shared_ptr<const SpeechScript> script_;
    std::shared_ptr<Installed> installed_;
    std::shared_ptr<simulation::CallRecorder> recorder_;
    Delays delays_;
};

}  // namespace

// The recorder may be null; each method above checks for that before recording.
std::shared_ptr<Speech> makeSimulatedSpeech(const simulation::Scenario& scenario) {
    return std::make_shared<SimulatedSpeech>(readScript(scenario.section("speech")),
                                             scenario.recorder(), Delays(scenario.timing()));
}

}  // namespace norvi::engine
