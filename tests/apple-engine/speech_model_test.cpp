// The model installation's progress task against the record that follows the installation:
// the task is held between reading a fraction and writing it while the installation ends.
#include "apple-engine/speech_model.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace norvi::engine {
namespace {

// Holds the progress task in its first read of the fraction until the test lets it go, and
// says when the task has dropped it for good (the task is its last owner by then).
class HeldProgress final : public InstallationProgress {
  public:
    HeldProgress(std::promise<void>& reading, std::shared_future<void> released,
                 std::promise<void>& gone)
        : reading_(reading), released_(std::move(released)), gone_(gone) {}
    ~HeldProgress() override { gone_.set_value(); }

    double fractionCompleted() const override {
        if (reads_++ == 0) {
            reading_.set_value();
            released_.wait();
        }
        return 0.25;
    }

  private:
    std::promise<void>& reading_;
    std::shared_future<void> released_;
    std::promise<void>& gone_;
    mutable int reads_ = 0;
};

// Ends once the progress task is between reading a fraction and writing it.
class HeldInstallation final : public AssetInstallationRequest {
  public:
    HeldInstallation(std::shared_ptr<HeldProgress> progress, std::future<void> reading, bool fails)
        : progress_(std::move(progress)), reading_(std::move(reading)), fails_(fails) {}

    std::shared_ptr<const InstallationProgress> progress() const override { return progress_; }
    asio::awaitable<void> downloadAndInstall() override {
        reading_.wait();
        if (fails_)
            throw SpeechError("The download failed.");
        co_return;
    }

  private:
    std::shared_ptr<HeldProgress> progress_;
    std::future<void> reading_;
    bool fails_;
};

class Transcriber final : public SpeechTranscriber {
  public:
    const Locale& locale() const override { return locale_; }
    std::shared_ptr<SpeechResultSequence> results() override { return nullptr; }

  private:
    Locale locale_ = Locale::fromIdentifier("en_US");
};

// A recognizer whose model is missing and comes with the installation it is given.
class MissingModel final : public Speech {
  public:
    explicit MissingModel(std::shared_ptr<AssetInstallationRequest> request)
        : request_(std::move(request)) {}

    bool isAvailable() override { return true; }
    std::optional<Locale> supportedLocaleEquivalentTo(const Locale&) override { return {}; }
    std::vector<Locale> supportedLocales() override { return {}; }
    std::vector<Locale> installedLocales() override { return {}; }
    std::shared_ptr<SpeechTranscriber> makeTranscriber(const Locale&, TranscriberOptions) override {
        return std::make_shared<Transcriber>();
    }
    AssetStatus assetStatus(const SpeechModules&) override { return AssetStatus::supported; }
    std::shared_ptr<AssetInstallationRequest> assetInstallationRequest(
        const SpeechModules&) override {
        return std::exchange(request_, nullptr);
    }
    std::optional<AudioFormat> bestAvailableAudioFormat(const SpeechModules&) override {
        return {};
    }
    std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const SpeechModules&) override { return {}; }

  private:
    std::shared_ptr<AssetInstallationRequest> request_;
};

TEST(SpeechModel, NoProgressRecordFollowsTheEndOfTheInstallation) {
    const struct {
        bool fails;
        std::vector<std::string> records;
    } cases[] = {
        {false,
         {R"({"fraction":1,"type":"model_download"})",
          R"({"speechLocale":"en_US","translation":false,"type":"ready"})"}},
        {true, {R"({"message":"The download failed.","type":"error"})"}},
    };
    for (const auto& [fails, expected] : cases) {
        SCOPED_TRACE(fails ? "failed installation" : "installation");
        std::promise<void> reading;
        std::promise<void> release;
        std::promise<void> gone;
        auto progress = std::make_shared<HeldProgress>(reading, release.get_future().share(), gone);
        MissingModel speech(
            std::make_shared<HeldInstallation>(std::move(progress), reading.get_future(), fails));

        std::mutex mutex;
        std::vector<std::string> records;
        const RecordWriter write = [&](const OutputRecord& record) {
            std::lock_guard lock(mutex);
            records.push_back(encodeRecord(record));
        };
        const std::shared_ptr<SpeechTranscriber> transcriber = speech.makeTranscriber({}, {});
        asio::io_context mainLoop;
        // What the engine writes next: "ready" after the installation, the error after a failure.
        asio::co_spawn(mainLoop, ensureSpeechModel(speech, transcriber, write),
                       [&](std::exception_ptr failure) {
                           if (!failure) {
                               write(ReadyEvent{.speechLocale = "en_US"});
                               return;
                           }
                           try {
                               std::rethrow_exception(failure);
                           } catch (const SpeechError& error) {
                               write(ErrorEvent{.message = error.what()});
                           }
                       });
        mainLoop.run();
        release.set_value();
        gone.get_future().wait();
        std::lock_guard lock(mutex);
        EXPECT_EQ(records, expected);
    }
}

}  // namespace
}  // namespace norvi::engine
