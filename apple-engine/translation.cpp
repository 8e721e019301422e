/*
 * Sets up and runs on-device translation. Both makeTranslator and installedTranslationLanguages
 * first check that the operating system is new enough. makeTranslator turns a language pair's
 * availability status into a low-latency session or a HelperError that tells the user what to do.
 * installedTranslationLanguages collects the sorted language codes of every pair the platform
 * reports as installed. runTranslate reads all of standard input, translates it as one text and
 * writes a single JSON record.
 */
#include "apple-engine/translation.h"

#include <unistd.h>
#include <set>

#include "apple-engine/commands.h"
#include "apple-engine/helper_error.h"
#include "apple-engine/input_read.h"
#include "apple-engine/output.h"
#include "apple-engine/platform/locale.h"
#include "support/utf8.h"

namespace norvi::engine {
namespace {

bool translationAvailable(const EnginePlatform& platform) {
    return platform.operatingSystem->isOperatingSystemAtLeast({26, 4, 0});
}

// All of standard input; a read error ends it like the end of file.
std::string readStandardInput() {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // Reads in 64 KiB chunks; zero or a negative count both end the input.
        const ssize_t count = readInput(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

std::shared_ptr<Translator> makeTranslator(const EnginePlatform& platform,
                                           const std::string& source, const std::string& target) {
    if (!translationAvailable(platform)) {
        throw HelperError(
            "Apple on-device translation needs macOS 26.4 or newer. Use the Norvi engine for "
            "translation on this version.");
    }
    const Language sourceLanguage{source};
    const Language targetLanguage{target};
    const auto availability =
        platform.translation->makeLanguageAvailability(TranslationStrategy::lowLatency);
    // Only an installed pair gets a session; a supported pair is refused with instructions for
    // installing it.
    switch (availability->status(sourceLanguage, targetLanguage)) {
        case LanguageStatus::installed: {
            auto translator = std::make_shared<Translator>();
            translator->session = platform.translation->makeSession(
                sourceLanguage, targetLanguage, TranslationStrategy::lowLatency);
            logDebug("translation session ready");
            return translator;
        }
        case LanguageStatus::supported:
            throw HelperError("Apple translation for " + source + " to " + target +
                              " is not installed. Add both languages under System Settings > "
                              "General > Language & Region > Translation Languages, then try "
                              "again.");
        case LanguageStatus::unsupported:
            // Breaks out to the throw after the switch, which also covers any value outside the
            // listed cases.
            break;
    }
    throw HelperError("Apple translation does not support " + source + " to " + target + ".");
}

std::vector<std::string> installedTranslationLanguages(const EnginePlatform& platform) {
    if (!translationAvailable(platform)) {
        return {};
    }
    const auto availability =
        platform.translation->makeLanguageAvailability(TranslationStrategy::lowLatency);
    const std::vector<Language> languages = availability->supportedLanguages();
    std::set<std::string> codes;
    const auto addCode = [&](const Language& language) {
        if (auto code = Locale::fromIdentifier(language.minimalIdentifier()).languageCode) {
            codes.insert(std::move(*code));
        }
    };
    // Every ordered pair of distinct languages, so n languages cost n(n-1) status calls. A
    // language counts only when at least one installed pair includes it.
    for (const Language& source : languages) {
        for (const Language& target : languages) {
            if (target == source)
                continue;
            if (availability->status(source, target) == LanguageStatus::installed) {
                addCode(source);
                addCode(target);
            }
        }
    }
    // std::set orders std::string by byte, which is code-point order for UTF-8.
    return {codes.begin(), codes.end()};
}

asio::awaitable<void> runTranslate(EngineContext& context, std::string language,
                                   std::string target) {
    // Standard input is read in full before the translator is made, so a refused pair still
    // consumes all of the input first.
    const std::string text = validUtf8(readStandardInput());
    const std::shared_ptr<Translator> translator =
        makeTranslator(context.platform, language, target);
    std::string translation = co_await translator->session->translate(text);
    writeJSONLine(TranslationEvent{.translation = std::move(translation)});
}

}  // namespace norvi::engine
