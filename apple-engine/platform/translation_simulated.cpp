/*
 * Builds a simulated translation service from a scenario's "translation" section. readScript turns
 * the JSON into a TranslationScript, keeping built-in defaults for keys the section leaves out.
 * makeSimulatedTranslation wraps that script in a SimulatedTranslation, which hands the same
 * immutable script, call recorder and delay site to each SimulatedAvailability and
 * SimulatedSession it creates. Availability answers pair statuses and language lists straight from
 * the script. Sessions answer each translation after a timer, with a scripted failure, a scripted
 * translation, or the input tagged with the target language. When a recorder is present, each call
 * is recorded with its arguments.
 */
#include "apple-engine/platform/translation_simulated.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "apple-engine/platform/locale.h"

namespace norvi::engine {
namespace {

using simulation::ScenarioError;

// What one input text is scripted to do: wait `delay` seconds, then throw `failure` if set, else
// return `translation` if set, else fall back to the tagged echo built in translate().
struct TextScript {
    double delay = 0;
    std::optional<std::string> failure;
    std::optional<std::string> translation;
};

// The parsed section. The defaults written here apply only when the section omits a key; a key
// that is given replaces its default outright instead of adding to it.
struct TranslationScript {
    std::vector<std::string> supported{"en", "de", "fr", "es"};
    // Keyed by (source, target) identifiers in that order, so en→de and de→en are separate
    // entries. A pair missing from the map reads as unsupported.
    std::map<std::pair<std::string, std::string>, LanguageStatus> pairs{
        {{"en", "de"}, LanguageStatus::installed},
        {{"de", "en"}, LanguageStatus::installed},
        {{"en", "fr"}, LanguageStatus::supported},
        {{"fr", "en"}, LanguageStatus::supported},
    };
    double delay = 0;
    // Keyed by the exact input text: lookup does no trimming and no case folding.
    std::map<std::string, TextScript> texts;
};

const char* statusName(LanguageStatus status) {
    switch (status) {
        case LanguageStatus::installed:
            return "installed";
        case LanguageStatus::supported:
            return "supported";
        case LanguageStatus::unsupported:
            return "unsupported";
    }
    // Reached only by a value outside the three listed enumerators.
    return "unsupported";
}

double delayValue(const nlohmann::json& object, std::string_view where) {
    return simulation::numberValue(object, "delay", 0, 0, 3600, where, "seconds");
}

TranslationScript readScript(const nlohmann::json& section) {
    constexpr std::string_view where = "translation";
    // Unknown keys are rejected before anything is read, so a misspelt key fails the scenario
    // instead of silently leaving a default in place.
    simulation::requireKnownKeys(section, {"supportedLanguages", "pairs", "delay", "texts"}, where);
    TranslationScript script;
    if (const auto found = section.find("supportedLanguages"); found != section.end()) {
        // Cleared before the items are checked, so an empty array leaves no supported languages at
        // all.
        script.supported.clear();
        if (!found->is_array())
            throw ScenarioError("\"translation.supportedLanguages\" must be an array of strings.");
        for (const nlohmann::json& item : *found) {
            if (!item.is_string())
                throw ScenarioError(
                    "\"translation.supportedLanguages\" must be an array of strings.");
            script.supported.push_back(item.get<std::string>());
        }
    }
    if (const auto found = section.find("pairs"); found != section.end()) {
        // Each listed pair overwrites any earlier entry for the same source and target. A status
        // of "unsupported" cannot be written; a pair becomes unsupported only by being left out.
        script.pairs.clear();
        if (!found->is_array())
            throw ScenarioError("\"translation.pairs\" must be an array of pairs.");
        for (std::size_t index = 0; index < found->size(); ++index) {
            const std::string at = "translation.pairs[" + std::to_string(index) + "]";
            const nlohmann::json& pair = (*found)[index];
            simulation::requireKnownKeys(pair, {"source", "target", "status"}, at);
            const std::string status = simulation::stringValue(pair, "status", "installed", at);
            if (status != "installed" && status != "supported") {
                throw ScenarioError("\"" + at +
                                    ".status\" must be \"installed\" or \"supported\".");
            }
            script.pairs[{simulation::stringValue(pair, "source", "", at),
                          simulation::stringValue(pair, "target", "", at)}] =
                status == "installed" ? LanguageStatus::installed : LanguageStatus::supported;
        }
    }
    // Read before the texts, because each text without its own delay inherits this value. For
    // example, a section delay of 2 gives an unscripted-delay text 2 seconds, while an explicit 0
    // gives it 0.
    script.delay = delayValue(section, where);
    if (const auto found = section.find("texts"); found != section.end()) {
        simulation::requireObject(*found, "translation.texts");
        for (const auto& [text, value] : found->items()) {
            const std::string at = "translation.texts." + text;
            simulation::requireKnownKeys(value, {"delay", "failure", "translation"}, at);
            TextScript textScript;
            textScript.delay = value.contains("delay") ? delayValue(value, at) : script.delay;
            if (value.contains("failure"))
                textScript.failure = simulation::stringValue(value, "failure", "", at);
            if (value.contains("translation")) {
                textScript.translation = simulation::stringValue(value, "translation", "", at);
            }
            script.texts[text] = textScript;
        }
    }
    return script;
}

class SimulatedSession final : public TranslationSession {
  public:
    SimulatedSession(std::shared_ptr<const TranslationScript> script, Language source,
                     Language target, std::shared_ptr<simulation::CallRecorder> recorder,
                     std::shared_ptr<simulation::DelaySite> delays)
        : script_(std::move(script)),
          source_(std::move(source)),
          target_(std::move(target)),
          recorder_(std::move(recorder)),
          delays_(std::move(delays)) {}

    // Records the call, picks the text's script or the section defaults, waits asynchronously, and
    // then fails, returns the scripted translation or returns the tagged echo, in that order of
    // precedence.
    asio::awaitable<std::string> translate(std::string text) override {
        if (recorder_) {
            recorder_->record(
                "translate",
                {{"source", source_.identifier}, {"target", target_.identifier}, {"text", text}});
        }
        TextScript textScript{
            .delay = script_->delay, .failure = std::nullopt, .translation = std::nullopt};
        // Only an exact match replaces the defaults; any other text waits the section delay and
        // has neither a failure nor a translation.
        if (const auto found = script_->texts.find(text); found != script_->texts.end())
            textScript = found->second;
        // Always asynchronous, as the platform's translations are; the seeded delay comes on
        // top of the scripted one.
        const auto executor = co_await asio::this_coro::executor;
        // The fractional seconds are converted to the timer's duration and the delay site's next
        // value is added; for example, a 0.5 s script delay plus 20 ms from the site gives a 520
        // ms wait.
        asio::steady_timer timer(executor, std::chrono::duration_cast<asio::steady_timer::duration>(
                                               std::chrono::duration<double>(textScript.delay)) +
                                               delays_->next());
        co_await timer.async_wait(asio::use_awaitable);
        // Checked before the translation, so a text scripted with both always fails.
        if (textScript.failure)
            throw TranslationError(*textScript.failure);
        if (textScript.translation)
            co_return *textScript.translation;
        // Fallback echo: with a language code of "de", "Hello" becomes "[de] Hello"; without a
        // language code, the full target identifier is used as the tag.
        const Locale target = Locale::fromIdentifier(target_.minimalIdentifier());
        co_return "[" + target.languageCode.value_or(target_.identifier) + "] " + text;
    }

  private:
    std::shared_ptr<const TranslationScript> script_;
    Language source_;
    Language target_;
    std::shared_ptr<simulation::CallRecorder> recorder_;
    std::shared_ptr<simulation::DelaySite> delays_;
};

class SimulatedAvailability final : public LanguageAvailability {
  public:
    SimulatedAvailability(std::shared_ptr<const TranslationScript> script,
                          std::shared_ptr<simulation::CallRecorder> recorder)
        : script_(std::move(script)), recorder_(std::move(recorder)) {}

    LanguageStatus status(const Language& source, const Language& target) override {
        // Exact identifier lookup, so "en-US" does not match a pair scripted for "en".
        const auto found = script_->pairs.find({source.identifier, target.identifier});
        const LanguageStatus status =
            found == script_->pairs.end() ? LanguageStatus::unsupported : found->second;
        if (recorder_) {
            recorder_->record("status", {{"source", source.identifier},
                                         {"target", target.identifier},
                                         {"result", statusName(status)}});
        }
        return status;
    }

    // Returns the scripted identifiers in their listed order, duplicates included, without
    // checking them against the pairs.
    std::vector<Language> supportedLanguages() override {
        std::vector<Language> languages;
        for (const std::string& identifier : script_->supported)
            languages.push_back({identifier});
        return languages;
    }

  private:
    std::shared_ptr<const TranslationScript> script_;
    std::shared_ptr<simulation::CallRecorder> recorder_;
};

class SimulatedTranslation final : public Translation {
  public:
    SimulatedTranslation(TranslationScript script,
                         std::shared_ptr<simulation::CallRecorder> recorder,
                         std::shared_ptr<simulation::DelaySite> delays)
        : script_(std::make_shared<const TranslationScript>(std::move(script))),
          recorder_(std::move(recorder)),
          delays_(std::move(delays)) {}

    // The strategy does not affect the simulation; every availability object reads the same shared
    // script.
    std::unique_ptr<LanguageAvailability> makeLanguageAvailability(TranslationStrategy) override {
        return std::make_unique<SimulatedAvailability>(script_, recorder_);
    }

    std::shared_ptr<TranslationSession> makeSession(const Language& source, const Language& target,
                                                    TranslationStrategy strategy) override {
        if (recorder_) {
            // The lowLatency flag is recorded so a scenario can check which strategy the caller
            // asked for.
            recorder_->record("makeSession",
                              {{"source", source.identifier},
                               {"target", target.identifier},
                               {"lowLatency", strategy == TranslationStrategy::lowLatency}});
        }
        return std::make_shared<SimulatedSession>(script_, source, target, recorder_, delays_);
    }

  private:
    std::shared_ptr<const TranslationScript> script_;
    std::shared_ptr<simulation::CallRecorder> recorder_;
    // One site for every session: a seed's delays follow the order of the translations.
    std::shared_ptr<simulation::DelaySite> delays_;
};

}  // namespace

// Parse errors from readScript surface here as ScenarioError. The delay site is named
// "translation.translate" and is shared by every session.
std::shared_ptr<Translation> makeSimulatedTranslation(const simulation::Scenario& scenario) {
    return std::make_shared<SimulatedTranslation>(readScript(scenario.section("translation")),
                                                  scenario.recorder(),
                                                  scenario.timing().site("translation.translate"));
}

}  // namespace norvi::engine
