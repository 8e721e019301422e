// The Linux backends behind the Speech and Translation interfaces, driven directly: the text
// rules, the pronunciations, apertium's modes and pipelines (with stand-in modes), and the
// child processes they run.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "apple-engine/line_translator.h"
#include "apple-engine/platform/apertium_stream_format.h"
#include "apple-engine/platform/child_process.h"
#include "apple-engine/platform/espeak_pronunciation.h"
#include "apple-engine/platform/speech_pocketsphinx.h"
#include "apple-engine/platform/translation_apertium.h"
#include "tests/support/process_runner.h"

namespace norvi::engine {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using norvi::testing::TemporaryDirectory;

// ---- PocketSphinx ----

TEST(PocketsphinxSpeech, TranscriptTextLeavesOutFillersAndVariantTags) {
    // Each hypothesis string paired with the transcript text it must give.
    const struct {
        std::string hypothesis;
        std::string text;
    } cases[] = {
        {"go forward ten meters", "go forward ten meters"},
        {"<s> <sil> go forward(2) ten [NOISE] meters </s>", "go forward ten meters"},
        {"++UH++ well  read(12)\tit", "well read it"},
        {"i think i'm here and i'll stay", "I think I'm here and I'll stay"},
        {"(2) word(x) item(3)", "(2) word(x) item"},
        {"<sil> [SPEECH]", ""},
        {"", ""},
    };
    // From the cases: tokens in angle or square brackets and ++...++ fillers drop, a "(digits)"
    // suffix on a word drops but a standalone "(2)" or "(x)" stays, runs of whitespace collapse to
    // one space, and "i" alone or in contractions is capitalized.
    for (const auto& [hypothesis, text] : cases) {
        EXPECT_EQ(transcriptText(hypothesis), text) << hypothesis;
    }
}

TEST(PocketsphinxSpeech, SpeaksUsEnglishOnlyAndNeverDownloads) {
    const std::shared_ptr<Speech> speech = makePocketsphinxSpeech();
    EXPECT_TRUE(speech->isAvailable());
    // The hyphen and underscore spellings must both map to en_US.
    for (const std::string identifier : {"en-US", "en_US"}) {
        EXPECT_EQ(speech->supportedLocaleEquivalentTo(Locale::fromIdentifier(identifier)),
                  Locale::fromIdentifier("en_US"));
    }
    // A bare language, another region and another language all get no match.
    for (const std::string identifier : {"en", "en-GB", "de_DE"}) {
        EXPECT_EQ(speech->supportedLocaleEquivalentTo(Locale::fromIdentifier(identifier)),
                  std::nullopt);
    }
    EXPECT_EQ(speech->supportedLocales(), std::vector{Locale::fromIdentifier("en_US")});
    // The format must be 16 kHz mono 16-bit whatever is asked for, here an empty request.
    EXPECT_EQ(speech->bestAvailableAudioFormat({}),
              (AudioFormat{CommonFormat::pcmFormatInt16, 16000, 1, true}));

    // The model of the Debian package is installed (setup installs pocketsphinx-en-us).
    const auto transcriber = speech->makeTranscriber(Locale::fromIdentifier("en_US"), {});
    EXPECT_EQ(speech->installedLocales(), std::vector{Locale::fromIdentifier("en_US")});
    EXPECT_EQ(speech->assetStatus({transcriber}), AssetStatus::installed);
    // A null request means there is nothing to install.
    EXPECT_EQ(speech->assetInstallationRequest({transcriber}), nullptr);
}

TEST(PocketsphinxSpeech, AMissingModelIsReportedNotFetched) {
    const std::shared_ptr<Speech> speech = makePocketsphinxSpeech(
        {"/nonexistent/en-us", "/nonexistent/en-us.lm.bin", "/nonexistent/cmudict-en-us.dict"});
    const auto transcriber = speech->makeTranscriber(Locale::fromIdentifier("en_US"), {});
    EXPECT_EQ(speech->installedLocales(), std::vector<Locale>{});
    EXPECT_EQ(speech->assetStatus({transcriber}), AssetStatus::supported);
    // Reaching ADD_FAILURE means the call returned, so the test fails unless it throws
    // SpeechError; any other exception type escapes the catch and fails the test as well.
    try {
        speech->assetInstallationRequest({transcriber});
        ADD_FAILURE() << "no failure";
    } catch (const SpeechError& error) {
        EXPECT_STREQ(error.what(),
                     "The US English speech model is not installed and cannot be downloaded here: "
                     "install the Debian package pocketsphinx-en-us.");
    }
    try {
        speech->makeAnalyzer({transcriber});
        ADD_FAILURE() << "no failure";
    } catch (const SpeechError& error) {
        EXPECT_STREQ(error.what(),
                     "PocketSphinx could not load the US English model from /nonexistent/en-us.");
    }
    // A locale other than en_US stays unsupported, whatever state the model is in.
    const auto other = speech->makeTranscriber(Locale::fromIdentifier("de_DE"), {});
    EXPECT_EQ(speech->assetStatus({other}), AssetStatus::unsupported);
}

// The words come after <s> and </s> in byte order (New, York, Zorblax). Only the two-word phrase
// adds a bigram; a one-word phrase adds none.
TEST(PocketsphinxSpeech, VocabularyLanguageModelIsAnArpaModelOfItsWords) {
    EXPECT_EQ(vocabularyLanguageModel({{"Zorblax"}, {"New", "York"}}),
              "\\data\\\n"
              "ngram 1=5\n"
              "ngram 2=1\n"
              "\n"
              "\\1-grams:\n"
              "-99.000000 <s> 0.000000\n"
              "-0.602060 </s> 0.000000\n"
              "-0.602060 New -0.301030\n"
              "-0.602060 York 0.000000\n"
              "-0.602060 Zorblax 0.000000\n"
              "\n"
              "\\2-grams:\n"
              "-0.301030 New York\n"
              "\n"
              "\\end\\\n");
}

// From the cases: stress marks, length marks and doubled spaces are dropped. An IPA symbol with no
// phone, or input with nothing but stress marks, gives nullopt.
TEST(EspeakPronunciation, IpaPhonemesBecomeTheModelsPhones) {
    const struct {
        std::string ipa;
        std::optional<std::string> phones;
    } cases[] = {
        {"z ˈoːɹ b l æ k s", "Z AO R B L AE K S"},
        {"h ə l ˈoʊ  w ˈɜː l d", "HH AH L OW W ER L D"},
        {"dʒ ˈɔɪ f əl", "JH OY F AH L"},
        {"θ ˈɪɹ ð ɚ ŋ", "TH IH R DH ER NG"},
        {"ˈɑːɹ  t ˈuː", "AA R T UW"},
        {"", std::nullopt},
        {"ˈ ˌ", std::nullopt},
        {"k ʁ", std::nullopt},
    };
    for (const auto& [ipa, phones] : cases) {
        EXPECT_EQ(cmuPhonesFromIpa(ipa), phones) << ipa;
    }
}

// Needs espeak-ng on the path. A word with no pronunciation still takes its slot as nullopt, so
// the result always has one entry per input.
TEST(EspeakPronunciation, MadeUpWordsGetPhonesFromEspeak) {
    ASSERT_TRUE(runProgram({"espeak-ng", "--version"}, "", 10s))
        << "espeak-ng is not installed (scripts/setup.sh installs it)";
    EXPECT_EQ(espeakPronunciations({"Zorblax", "-", "Norvi"}),
              (std::vector<std::optional<std::string>>{"Z AO R B L AE K S", std::nullopt,
                                                       "N AO R V IY"}));
    EXPECT_EQ(espeakPronunciations({}), std::vector<std::optional<std::string>>{});
}

// ---- apertium ----

TEST(ApertiumStreamFormat, InputEscapesMarkupKeepsBlanksAndMarksTheEnd) {
    // Each text paired with the stream apertium must get, or nullopt when nothing is to be sent.
    const struct {
        std::string text;
        std::optional<std::string> input;
    } cases[] = {
        {"hello world", "hello world.[]"},
        {"Hello world.", "Hello world..[]"},
        {" two  spaces\n\nand a tab\t", "[ ]two[  ]spaces[\n\n]and a tab.[][\t]"},
        {"a/b <c> {d} @e $f ^g \\h [i]", "a\\/b \\<c\\> \\{d\\} \\@e \\$f \\^g \\\\h \\[i\\].[]"},
        {"#tag *star", "#tag *star.[]"},
        // "~" is blank, as apertium's txt deformatter has it: among words its postgenerator
        // would eat it.
        {"I paid ~5 dollars", "I paid[ ~]5 dollars.[]"},
        {"a~b ~~ c~", "a[~]b[ ~~ ]c.[][~]"},
        // Code points apertium cannot carry go round it in a blank block.
        {"x\0y"s, "x[&#0;]y.[]"},
        {"the cat\0 sat"s, "the cat[&#0; ]sat.[]"},
        {"the house \uFFFF and", "the house[ &#65535; ]and.[]"},
        // Soft hyphens and apostrophes apertium takes as part of a word: inside one they are
        // left to it, anywhere else they are carried.
        {"don’t some\u00ADthing", "don’t some\u00ADthing.[]"},
        {"the dogs’ bones \u02BCgo\u02BC", "the dogs[&#8217; ]bones[ &#700;]go.[][&#700;]"},
        {"dog \u00AD cat", "dog[ &#173; ]cat.[]"},
        {" \n\t ", std::nullopt},
        {"~~~", std::nullopt},
        {"\0 ~\uFFFF"s, std::nullopt},
        {"", std::nullopt},
    };
    // From the cases: every stream ends with the end mark ".[]". Whitespace other than a single
    // space between words is kept in bracket blocks, and trailing whitespace goes after the mark.
    // Apertium's markup characters are escaped with a backslash, and text with no word at all
    // gives nullopt.
    for (const auto& [text, input] : cases) {
        EXPECT_EQ(apertiumInput(text), input) << text;
    }
}

// Each case holds apertium's output, the text that was sent, and the translation expected back.
TEST(ApertiumStreamFormat, OutputUndoesTheFormatAndDropsUnknownWordMarks) {
    const struct {
        std::string output;
        std::string original;
        std::string text;
    } cases[] = {
        {"hola Mundo.[]", "hello world", "hola Mundo"},
        {"Hola mundo..[]", "Hello world.", "Hola mundo."},
        {" Tengo un perro.[][\n]", "I have a dog\n", "Tengo un perro\n"},
        {" Estoy yendo a la tienda.  Es bien.[]", "I am going to the store. It is good",
         "Estoy yendo a la tienda. Es bien"},
        {"[ ]dos[  ]espacios [\n\n] y.[][\t]", " two  spaces\n\nand\t", " dos  espacios\n\ny\t"},
        {"a\\/b \\<c\\> \\{d\\} \\@e \\[i\\].[]", "a/b <c> {d} @e [i]", "a/b <c> {d} @e [i]"},
        {"@perro #gato *pájaro.[]", "dog cat bird", "perro gato pájaro"},
        {"#etiqueta *estrella.[]", "#tag *star", "#etiqueta *estrella"},
        {"correo@casa 5 # 6.[]", "mail@home 5 # 6", "correo@casa 5 # 6"},
        {"Pagué[ ~]5 dólares.[][~]", "I paid ~5 dollars~", "Pagué ~5 dólares~"},
        {"El gato[&#0; ]sentó[&#65535;&#1;].[]", "", "El gato\0 sentó\uFFFF\x01"s},
        {"Los huesos[&#8217; ]de perros.[]", "the dogs’ bones", "Los huesos’ de perros"},
    };
    // From the cases: the end mark and blank brackets go and their contents come back, and
    // character references are turned back into their characters. A leading blank is dropped when
    // the sent text had none. The @, # and * marks at a word's start are dropped, except where the
    // sent text had the same mark.
    for (const auto& [output, original, text] : cases) {
        EXPECT_EQ(apertiumOutput(output, original), text) << output;
    }
}

// None of these ends the way a whole answer to "the house" would, so each is refused rather than
// returned as a translation.
TEST(ApertiumStreamFormat, AnAnswerWithoutItsEndMarkIsNoAnswer) {
    // What apertium hands back when it ends a request early: the rest would be taken for the
    // answer to the next one.
    for (const std::string output :
         {"La casa ", "", "[ ]", "hola.[] mundo", "hola.[]mundo.[]x", "hola.[][\n][\n]"}) {
        EXPECT_EQ(apertiumOutput(output, "the house"), std::nullopt) << output;
    }
}

// Three-letter codes become two-letter ones where such a code exists. "ast" has none and stays as
// it is, and a code that is already two letters passes through.
TEST(ApertiumTranslation, LanguageCodesAreTwoLetterWhereTheyCanBe) {
    EXPECT_EQ(languageCodeFromApertium("eng"), "en");
    EXPECT_EQ(languageCodeFromApertium("spa"), "es");
    EXPECT_EQ(languageCodeFromApertium("nob"), "nb");
    EXPECT_EQ(languageCodeFromApertium("ast"), "ast");
    EXPECT_EQ(languageCodeFromApertium("en"), "en");
}

// Runs one translation on the loop (a session's pipeline belongs to the loop it started on, as
// in the program); the failure's message, or the text.
std::string translateOn(asio::io_context& loop, TranslationSession& session,
                        const std::string& text) {
    // The coroutine only runs inside run(). restart() is needed because the loop is left stopped
    // after an earlier run(), and run() would then return at once. get() rethrows the coroutine's
    // failure.
    auto result = asio::co_spawn(loop, session.translate(text), asio::use_future);
    loop.restart();
    loop.run();
    try {
        return result.get();
    } catch (const TranslationError& error) {
        return std::string("failed: ") + error.what();
    }
}

TEST(ApertiumTranslation, WhatApertiumCannotCarryGoesRoundItAndEachTextGetsItsOwnAnswer) {
    // The installed English-Spanish pair (setup installs apertium-eng-spa), one pipeline for
    // every text, as live translation uses it. U+FFFF made apertium end a request early, and
    // each later text was answered with the rest of an earlier one; NUL ends a request.
    // The loop outlives the session: its pipeline's socket belongs to the loop.
    asio::io_context loop;
    // One session serves every case below in order, so an answer given to the wrong text would
    // show up in a later case.
    const auto session =
        makeApertiumTranslation()->makeSession({"en"}, {"es"}, TranslationStrategy::lowLatency);
    const struct {
        std::string text;
        std::string translation;
    } cases[] = {
        {"the house \uFFFF and the dog", "La casa \uFFFF y el perro"},
        {"good night", "Noche buena"},
        {"the cat\0 sat"s, "El gato\0 sentó"s},
        {"\uFFFFthe dog\uFFFF\uFFFF", "\uFFFFEl perro\uFFFF\uFFFF"},
        {"I paid ~5 dollars", "Pagué ~5 dólares"},
        {"a dog’s bone ‘hi’", "El hueso de un perro ‘hola’"},
        {"the dogs’ bones", "Los huesos’ de perros"},
        {"dog \u00AD cat", "Gato \u00AD de perro"},
        {"please open the door", "Complacer abrir la puerta"},
    };
    // The expected Spanish is what the installed pair produces, so these cases hold only for that
    // pair's current dictionaries.
    for (const auto& [text, translation] : cases) {
        EXPECT_EQ(translateOn(loop, *session, text), translation) << text;
    }
}

// Stand-in modes: apertium-wblank-mode puts -z after each program of a mode, so sed -z -u
// answers each request at once, here with a prefix that tells the modes apart. A request
// containing "hang" makes sed wait for more input, one containing "split" is answered in two
// (ended after "split", as apertium ends a request early, and the rest); "false" ends at once; a
// script that ignores the -z passes everything through with cat as it reads it, as apertium does.
class StandInModes : public ::testing::Test {
  protected:
    // A failed ASSERT in SetUp ends the test before its body runs.
    void SetUp() override {
        ASSERT_TRUE(runProgram({"apertium-wblank-mode", "-z", "/dev/null"}, "", 10s))
            << "apertium is not installed (scripts/setup.sh installs it)";
        // Mode file names give the pairs: source and target codes, with an optional variant after
        // an underscore, such as spa-eng_US or cat-oci_aran.
        write("eng-spa.mode", "sed -u '/hang/{:a;N;ba};s/split/&\\x00/;s/^/plain:/'");
        write("spa-eng.mode", "sed -u 's/^/plain:/'");
        write("spa-eng_US.mode", "sed -u 's/^/US:/'");
        write("cat-oci_aran.mode", "sed -u 's/^/aran:/'");
        // A mode that exits at once without reading anything.
        write("eng-deu.mode", "false");
        const std::string passThrough =
            directory_.writeFile("pass-through", "#!/bin/sh\nexec cat\n");
        ::chmod(passThrough.c_str(), 0755);
        write("eng-fra.mode", passThrough);
        write("eng-spa-debug.mode", "false");
        write("README", "not a mode");
        // The 200 ms timeout is the 0.2 seconds in the failure messages below.
        translation_ =
            makeApertiumTranslation({.modesDirectory = directory_.path(), .timeout = 200ms});
    }

    // Every file gets a trailing newline.
    void write(const std::string& name, const std::string& contents) {
        directory_.writeFile(name, contents + "\n");
    }

    std::string translate(TranslationSession& session, const std::string& text) {
        return translateOn(loop_, session, text);
    }

    std::shared_ptr<TranslationSession> session(const std::string& source,
                                                const std::string& target) {
        return translation_->makeSession({source}, {target}, TranslationStrategy::lowLatency);
    }

    TemporaryDirectory directory_;
    // Declared before translation_, so it is destroyed after it: the pipelines' sockets belong to
    // this loop.
    asio::io_context loop_;
    std::shared_ptr<Translation> translation_;
};

// The availability follows the mode files alone: en to de counts as installed although its mode
// only fails. A pair needs its own mode in that direction, so fr to en is unsupported. The same
// language on both sides, or an empty source, is also unsupported.
TEST_F(StandInModes, InstalledPairsAreTheModesByTwoLetterCodes) {
    const auto availability =
        translation_->makeLanguageAvailability(TranslationStrategy::lowLatency);
    const struct {
        std::string source;
        std::string target;
        LanguageStatus status;
    } cases[] = {
        {"en", "es", LanguageStatus::installed},   {"en-US", "es_ES", LanguageStatus::installed},
        {"eng", "spa", LanguageStatus::installed}, {"es", "en", LanguageStatus::installed},
        {"ca", "oc", LanguageStatus::installed},   {"en", "de", LanguageStatus::installed},
        {"es", "de", LanguageStatus::unsupported}, {"fr", "en", LanguageStatus::unsupported},
        {"en", "en", LanguageStatus::unsupported}, {"", "es", LanguageStatus::unsupported},
    };
    for (const auto& [source, target, status] : cases) {
        EXPECT_EQ(availability->status({source}, {target}), status) << source << " " << target;
    }
    EXPECT_EQ(availability->supportedLanguages(),
              (std::vector<Language>{{"ca"}, {"oc"}, {"en"}, {"de"}, {"fr"}, {"es"}}));
}

// A target region picks the mode with that variant in either spelling. A region with no mode of
// its own falls back to the plain pair. ca to oc has only the aran variant, so it gets that one.
TEST_F(StandInModes, ATargetWithARegionPrefersThatVariant) {
    EXPECT_EQ(translate(*session("es", "en-US"), "hola"), "US:hola");
    EXPECT_EQ(translate(*session("es", "en_US"), "hola"), "US:hola");
    EXPECT_EQ(translate(*session("es", "en"), "hola"), "plain:hola");
    EXPECT_EQ(translate(*session("es", "en-GB"), "hola"), "plain:hola");
    EXPECT_EQ(translate(*session("ca", "oc"), "bon dia"), "aran:bon dia");
}

// Blank text comes back unchanged without the prefix, so it never reaches sed. "hang" keeps sed
// waiting past the timeout.
TEST_F(StandInModes, OnePipelineServesEveryTranslationUntilOneTimesOut) {
    const auto english = session("en", "es");
    EXPECT_EQ(translate(*english, "one"), "plain:one");
    EXPECT_EQ(translate(*english, "two\n"), "plain:two\n");
    EXPECT_EQ(translate(*english, "  "), "  ");
    EXPECT_EQ(translate(*english, "please hang"),
              "failed: apertium did not translate within 0.2 seconds.");
    // A new pipeline takes over.
    EXPECT_EQ(translate(*english, "three"), "plain:three");
    // An answer longer than the socket holds is read while the text is still being written.
    std::string longText;
    // About 1 MiB; pop_back removes the trailing space, so the text ends in a word.
    while (longText.size() < (1 << 20))
        longText += "many words ";
    longText.pop_back();
    const std::string translated = translate(*session("en", "fr"), longText);
    EXPECT_TRUE(translated == longText) << translated.substr(0, 100);
    // The eng-deu mode is "false", which exits without reading anything.
    EXPECT_EQ(translate(*session("en", "de"), "anything"),
              "failed: apertium ended before it answered.");
}

// Both lines are submitted before the loop runs, so the second waits behind the first while that
// one times out.
TEST_F(StandInModes, AFailedLineTranslationIsReportedAndTheNextLineGoesOn) {
    std::vector<OutputRecord> records;
    auto translator = std::make_shared<Translator>(Translator{session("en", "es")});
    auto lineTranslator = std::make_shared<LineTranslator>(
        translator, loop_.get_executor(),
        [&](const OutputRecord& record) { records.push_back(record); });
    lineTranslator->submit(
        {.id = 1, .isFinal = true, .text = "please hang", .startMs = 0, .endMs = 900});
    lineTranslator->submit(
        {.id = 2, .isFinal = true, .text = "fine", .startMs = 1000, .endMs = 1500});
    // Runs until both lines are done, so records hold one record per line in submission order.
    loop_.run();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::get<ErrorEvent>(records[0]).message,
              "Translation failed: apertium did not translate within 0.2 seconds.");
    EXPECT_EQ(std::get<LineEvent>(records[1]), (LineEvent{.id = 2,
                                                          .isFinal = true,
                                                          .text = "fine",
                                                          .translation = "plain:fine",
                                                          .startMs = 1000,
                                                          .endMs = 1500}));
    // Nothing is left pending once both results are out.
    EXPECT_TRUE(lineTranslator->isIdle());
}

TEST_F(StandInModes, AnAnswerCutShortFailsAndTheNextTextGetsItsOwn) {
    const auto english = session("en", "es");
    // sed cuts the answer after "split", so its first part comes back alone and the session must
    // fail the request instead of taking that part as the answer.
    EXPECT_EQ(translate(*english, "one split two"),
              "failed: apertium answered only part of the text.");
    // The rest of the cut answer must not be taken as the answer to this text.
    EXPECT_EQ(translate(*english, "three"), "plain:three");

    // Live translation: every later line still gets its own translation.
    std::vector<OutputRecord> records;
    auto translator = std::make_shared<Translator>(Translator{session("en", "es")});
    auto lineTranslator = std::make_shared<LineTranslator>(
        translator, loop_.get_executor(),
        [&](const OutputRecord& record) { records.push_back(record); });
    const std::string texts[] = {"first", "split here", "second", "third"};
    for (std::int64_t id = 1; id <= 4; ++id) {
        lineTranslator->submit({.id = id, .isFinal = true, .text = texts[id - 1]});
    }
    // loop_ already ran earlier in this test and is stopped.
    loop_.restart();
    loop_.run();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(std::get<LineEvent>(records[0]).translation, "plain:first");
    EXPECT_EQ(std::get<ErrorEvent>(records[1]).message,
              "Translation failed: apertium answered only part of the text.");
    EXPECT_EQ(std::get<LineEvent>(records[2]).translation, "plain:second");
    EXPECT_EQ(std::get<LineEvent>(records[3]).translation, "plain:third");
}

// ---- child processes ----

// Reaps what this process adopted as a subreaper; true once none is left.
bool adoptedProcessesGone(std::chrono::milliseconds within) {
    // Reaps every exited child without blocking. waitpid returns -1 with ECHILD once none is left,
    // and 0 while some still run, so it retries every 10 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (errno == ECHILD)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// "sleep 30 & sleep 30" leaves one sleep in the background and one in the foreground, so stopping
// only sh would leave both running.
TEST(ChildProcess, StoppingEndsTheWholeProcessGroup) {
    // Processes orphaned by the stop come to this one, which can then see them end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::optional<ChildProcess> child(std::in_place,
                                      std::vector<std::string>{"sh", "-c", "sleep 30 & sleep 30"});
    // The check at the end takes the child's pid as its process group id.
    const pid_t group = child->pid();
    // Gives sh time to start both sleeps before the stop.
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    // Must end within 5 s, far short of the sleeps' 30 s, so the whole group is signalled rather
    // than waited for.
    const std::optional<int> status = child->stop(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    // A second stop has nothing left to report.
    EXPECT_EQ(child->stop(), std::nullopt);
    EXPECT_TRUE(adoptedProcessesGone(5s));
    // kill with a negative id and signal 0 only tests the group: ESRCH means no process of it
    // remains.
    EXPECT_EQ(::kill(-group, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// From the cases: only a run that exits with status 0 gives its output. A nonzero exit, a missing
// program or a timeout gives nullopt, while building a ChildProcess directly for a missing program
// throws.
TEST(ChildProcess, RunProgramGivesTheOutputOfASuccessfulRunOnly) {
    EXPECT_EQ(runProgram({"tr", "a-z", "A-Z"}, "abc\n", 10s), "ABC\n");
    EXPECT_EQ(runProgram({"sh", "-c", "echo out; exit 3"}, "", 10s), std::nullopt);
    EXPECT_EQ(runProgram({"no-such-program-here"}, "", 10s), std::nullopt);
    // Input the program never reads does not stop the engine (no SIGPIPE).
    EXPECT_EQ(runProgram({"true"}, std::string(1 << 20, 'x'), 10s), std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    // With a 200 ms limit, a 30 s sleep must be given up on long before it ends.
    EXPECT_EQ(runProgram({"sleep", "30"}, "", 200ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_THROW(ChildProcess({"no-such-program-here"}), ChildProcessError);
}

}  // namespace
}  // namespace norvi::engine
