/*
 * Runs the transcription command and the text helpers it relies on. runTranscribe checks that
 * speech recognition is available, resolves the locale, installs the speech model if it is
 * missing, and creates a LineTranslator when a different target language is given. It then starts
 * an analyzer on the converted audio input and writes a ready record. Each result from the
 * transcriber is trimmed with trimWhitespace, turned into a LineEvent by lineEventFor and written
 * as a JSON line, then passed to the translator. The function returns once the results end and
 * pending translations are idle.
 */
#include "apple-engine/transcription.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "apple-engine/commands.h"
#include "apple-engine/helper_error.h"
#include "apple-engine/line_translator.h"
#include "apple-engine/pcm_input_stream.h"
#include "apple-engine/speech_model.h"
#include "support/number_text.h"

namespace norvi::engine {
namespace {

// Matches a fixed set of code points plus the range 0x2000 to 0x200A.
bool isWhitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point of a well-formed UTF-8 sequence of `length` bytes at `bytes`, or nothing.
std::optional<char32_t> decode(std::string_view bytes) {
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const std::size_t length = bytes.size();
    if (length == 1)
        return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
    const unsigned char lead = byte(0);
    // Leads from 0x80 to 0xC1 give 0, so a stray continuation byte or an overlong two-byte lead
    // never matches any length; leads above 0xF4 are also refused.
    const std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (expected != length || lead > 0xF4)
        return std::nullopt;
    // Keeps the lead's payload bits. For example, "é" is C3 A9: C3 & 0x1F = 3, and (3 << 6) | 0x29
    // = 0xE9.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t index = 1; index < length; ++index) {
        if ((byte(index) & 0xC0) != 0x80)
            return std::nullopt;
        code = (code << 6) | (byte(index) & 0x3F);
    }
    // Smallest code point each length may encode. Anything below it is overlong; code points past
    // 0x10FFFF and surrogates are also not well-formed.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return code;
}

// Guesses the length from the lead byte alone; decode() then rejects any sequence whose lead or
// continuation bytes do not fit.
std::size_t sequenceLength(unsigned char lead) {
    return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

}  // namespace

// Strips whitespace code points from both ends. It stops at the first malformed sequence and keeps
// it, so only well-formed whitespace is removed; for example, a no-break space followed by "hi "
// gives "hi".
std::string trimWhitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(text[begin]));
        const auto code = decode(text.substr(begin, length));
        // substr clips at the end of the text, so a truncated final sequence decodes to nothing;
        // the bounds check stops the loop as well.
        if (begin + length > text.size() || !code || !isWhitespace(*code))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes to find the lead byte of the last
        // sequence, without passing `begin`.
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto code = decode(text.substr(start, end - start));
        if (!code || !isWhitespace(*code))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// Rounds to the nearest millisecond, so 1.2345 s gives 1235. NaN, infinities and values outside a
// signed 64-bit count give nothing; negative values are allowed.
std::optional<std::int64_t> millisecondsFrom(double seconds) {
    const double milliseconds = std::round(seconds * 1000);
    // 2^63: the first value a 64-bit count cannot hold.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(milliseconds) || milliseconds >= limit || milliseconds < -limit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(milliseconds);
}

// Times are set only on final results, and only when both start and end convert; otherwise both
// stay unset.
LineEvent lineEventFor(const SpeechResult& result, std::string text, std::int64_t id) {
    LineEvent line{.id = id, .isFinal = result.isFinal, .text = std::move(text)};
    if (result.isFinal) {
        const auto startMs = millisecondsFrom(result.start);
        const auto endMs = millisecondsFrom(result.end);
        if (startMs && endMs) {
            line.startMs = startMs;
            line.endMs = endMs;
        }
    }
    return line;
}

namespace {

std::string resultDebugLine(const SpeechResult& result, const std::string& text) {
    return std::string("result final=") + (result.isFinal ? "true" : "false") +
           " range=" + plainDecimalText(result.start) + "-" + plainDecimalText(result.end) +
           " text=" + text;
}

// Gives the analyzer the vocabulary; a refusal is only logged.
void setVocabulary(SpeechAnalyzer& analyzer, const std::vector<std::string>& vocabulary) {
    try {
        analyzer.setContext({.contextualStrings = {{"general", vocabulary}}});
        logDebug("contextual strings set (" + std::to_string(vocabulary.size()) + " terms)");
    } catch (const std::exception& error) {
        logDebug(std::string("setContext failed: ") + error.what());
    }
}

// Called once by the reader thread at the end of the input; the finalization runs on a thread
// of its own and its failure is ignored.
std::function<void()> finalizeAtEnd(std::shared_ptr<SpeechAnalyzer> analyzer) {
    // The callback returns at once: finalization runs on a detached thread so the reader thread is
    // not held up. Only std::exception failures are caught.
    return [analyzer = std::move(analyzer)] {
        std::thread([analyzer] {
            logDebug("input ended, finalizing");
            try {
                analyzer->finalizeAndFinishThroughEndOfInput();
            } catch (const std::exception&) {
            }
        }).detach();
    };
}

// Checks at once and then every 20 ms; the translations run on this executor meanwhile.
asio::awaitable<void> waitUntilIdle(const LineTranslator& lineTranslator) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // Checks first, then polls every 20 ms, so an idle translator returns without any wait.
    while (!lineTranslator.isIdle()) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<void> runTranscribe(EngineContext& context, std::string language,
                                    std::optional<std::string> target,
                                    std::vector<std::string> vocabulary) {
    Speech& speech = *context.platform.speech;
    if (!speech.isAvailable()) {
        throw HelperError("Apple speech recognition is not available on this Mac.");
    }
    const Locale locale = resolveSpeechLocale(speech, language);
    logDebug("locale " + locale.identifier);
    const std::shared_ptr<SpeechTranscriber> transcriber =
        speech.makeTranscriber(locale, {.volatileResults = true});
    const SpeechModules modules{transcriber};
    logDebug("asset status " + std::string(assetStatusName(speech.assetStatus(modules))));
    co_await ensureSpeechModel(speech, transcriber);
    logDebug("speech model ready");

    std::shared_ptr<LineTranslator> lineTranslator;
    // Compared as strings, so "en" with target "en-US" still sets up translation.
    if (target && *target != language) {
        const auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<Translator> translator =
            makeTranslator(context.platform, language, *target);
        lineTranslator = std::make_shared<LineTranslator>(std::move(translator), executor);
    }

    const std::optional<AudioFormat> format = speech.bestAvailableAudioFormat(modules);
    if (!format) {
        throw HelperError("No compatible audio format for the speech model.");
    }
    logDebug("audio format " + describeAudioFormat(*format));
    const std::shared_ptr<SpeechAnalyzer> analyzer = speech.makeAnalyzer(modules);
    if (!vocabulary.empty()) {
        setVocabulary(*analyzer, vocabulary);
    }
    // Taken before the analyzer starts, so no result can be missed.
    const std::shared_ptr<SpeechResultSequence> results = transcriber->results();
    const std::shared_ptr<AnalyzerInputStream> input =
        makeInputStream(context.platform.audioConversion, *format, finalizeAtEnd(analyzer));
    analyzer->start(input);
    logDebug("analyzer started");
    writeJSONLine(
        ReadyEvent{.speechLocale = locale.identifier, .translation = lineTranslator != nullptr});

    std::int64_t nextLineId = 1;
    // The loop ends when the sequence yields nothing after the input has been finalized.
    while (std::optional<SpeechResult> result = co_await results->next()) {
        std::string text = trimWhitespace(result->text);
        logDebug(resultDebugLine(*result, text));
        // An empty line is skipped before the id can advance, even when the result is final.
        if (text.empty()) {
            continue;
        }
        const LineEvent line = lineEventFor(*result, std::move(text), nextLineId);
        writeJSONLine(line);
        if (lineTranslator) {
            lineTranslator->submit(line);
        }
        // Volatile results share their id with the final result that follows. For example,
        // volatile, volatile, final are all id 1, and the next result gets id 2.
        if (result->isFinal) {
            ++nextLineId;
        }
    }
    if (lineTranslator) {
        // Waits for the translations already submitted, so they are written before the command
        // returns.
        co_await waitUntilIdle(*lineTranslator);
    }
    logDebug("results ended");
}

}  // namespace norvi::engine
