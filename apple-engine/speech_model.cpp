#include "apple-engine/speech_model.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apple-engine/helper_error.h"

namespace norvi::engine {
namespace {

constexpr auto progressInterval = std::chrono::milliseconds(500);

// Writes the progress until cancelled, on its own thread; nobody waits for it to end. A
// record is written only under the task's lock, right after a check for cancellation, so once
// cancel() has returned no progress record can follow.
class ProgressTask {
  public:
    static std::shared_ptr<ProgressTask> start(std::shared_ptr<const InstallationProgress> progress,
                                               RecordWriter write) {
        auto task = std::make_shared<ProgressTask>();
        std::thread([task, progress = std::move(progress), write = std::move(write)] {
            for (;;) {
                // Read outside the lock: the platform's progress object may take its time.
                const double fraction = progress->fractionCompleted();
                std::unique_lock lock(task->mutex_);
                if (task->cancelled_)
                    return;
                write(ModelDownloadEvent{.fraction = fraction});
                if (task->changed_.wait_for(lock, progressInterval,
                                            [&] { return task->cancelled_; })) {
                    return;
                }
            }
        }).detach();
        return task;
    }

    // Returns once no progress record can be written any more: a record being written is
    // finished first.
    void cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
};

}  // namespace

Locale resolveSpeechLocale(Speech& speech, const std::string& language) {
    const Locale requested = Locale::fromIdentifier(language);
    if (std::optional<Locale> equivalent = speech.supportedLocaleEquivalentTo(requested)) {
        return *equivalent;
    }
    for (const Locale& supported : speech.supportedLocales()) {
        if (supported.languageCode == requested.languageCode) {
            return supported;
        }
    }
    throw HelperError("Apple speech recognition does not support " + language + ".");
}

asio::awaitable<void> ensureSpeechModel(Speech& speech,
                                        const std::shared_ptr<SpeechTranscriber>& transcriber,
                                        RecordWriter write) {
    const SpeechModules modules{transcriber};
    if (speech.assetStatus(modules) == AssetStatus::installed) {
        co_return;
    }
    std::shared_ptr<AssetInstallationRequest> request = speech.assetInstallationRequest(modules);
    if (!request) {
        co_return;
    }
    const std::shared_ptr<ProgressTask> progressTask =
        ProgressTask::start(request->progress(), write);
    try {
        co_await request->downloadAndInstall();
    } catch (...) {
        progressTask->cancel();
        throw;
    }
    // Cancelled first, so the record of completion is the last one and comes before "ready".
    progressTask->cancel();
    write(ModelDownloadEvent{.fraction = 1});
}

}  // namespace norvi::engine
