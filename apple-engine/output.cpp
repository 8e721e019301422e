/*
 * Encodes each output record as one compact JSON line and writes it to standard output, with every
 * write serialized by a process-lifetime lock. The first failed write is recorded, stops every
 * later write, and triggers the registered failure handler once. Standard error gets no lock, and
 * debug logging depends on an environment variable.
 */
#include "apple-engine/output.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "support/fd_write.h"
#include "support/json_writer.h"

namespace norvi::engine {
namespace {

void encodeMembers(JsonWriter& writer, const ReadyEvent& event) {
    writer.member("speechLocale", event.speechLocale).member("translation", event.translation);
}

void encodeMembers(JsonWriter& writer, const LineEvent& event) {
    writer.member("endMs", event.endMs)
        .member("id", event.id)
        .member("isFinal", event.isFinal)
        .member("startMs", event.startMs)
        .member("text", event.text)
        .member("translation", event.translation);
}

void encodeMembers(JsonWriter& writer, const ModelDownloadEvent& event) {
    writer.member("fraction", event.fraction);
}

void encodeMembers(JsonWriter& writer, const TranslationEvent& event) {
    writer.member("translation", event.translation);
}

void encodeMembers(JsonWriter& writer, const CapabilitiesEvent& event) {
    writer.member("installedSpeechLanguages", event.installedSpeechLanguages)
        .member("speechLanguages", event.speechLanguages)
        .member("translationLanguages", event.translationLanguages);
}

void encodeMembers(JsonWriter& writer, const ErrorEvent& event) {
    writer.member("message", event.message);
}

}  // namespace

std::string encodeRecord(const OutputRecord& record) {
    JsonWriter writer({.pretty = false, .escapeSlash = false});
    writer.beginObject();
    // The overload of encodeMembers is chosen by the held alternative, and "type" is added last,
    // so an ErrorEvent with message "x" becomes {"message":"x","type":"error"}.
    std::visit(
        [&](const auto& event) {
            encodeMembers(writer, event);
            // "type" sorts after every other key of every record.
            writer.member("type", event.type);
        },
        record);
    writer.endObject();
    return writer.take();
}

std::mutex& outputLock() {
    // Never destroyed: threads still running at exit may write a record.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

namespace {

// Guarded by outputLock; never destroyed, like the lock.
std::optional<std::string>& failedOutput() {
    // Allocated and never freed, so a detached thread writing during static destruction still
    // finds it.
    static auto* failure = new std::optional<std::string>;
    return *failure;
}

// The failure handler and its lock, never destroyed either.
std::mutex& handlerLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::function<void()>& failureHandler() {
    static auto* handler = new std::function<void()>;
    return *handler;
}

}  // namespace

void writeJSONLine(const OutputRecord& record) {
    std::string line;
    try {
        line = encodeRecord(record);
    } catch (const JsonEncodingError&) {
        return;
    }
    writeStdout(line + "\n");
}

void writeStdout(std::string_view text) {
    {
        std::lock_guard hold(outputLock());
        // After the first failure, every later write returns here without touching the descriptor.
        // Only the thread that recorded the failure goes on to the handler, so the handler runs
        // once.
        if (failedOutput()) {
            return;
        }
        if (writeAll(STDOUT_FILENO, text)) {
            return;
        }
        // errno is read straight after the failed write, before anything else can change it.
        failedOutput() = standardOutputWriteFailure(errno);
    }
    // The handler runs after the output lock is released, so a handler that calls outputFailure or
    // writeStdout does not deadlock on the non-recursive outputLock.
    std::lock_guard hold(handlerLock());
    if (failureHandler()) {
        failureHandler()();
    }
}

std::optional<std::string> outputFailure() {
    std::lock_guard hold(outputLock());
    return failedOutput();
}

void setOutputFailureHandler(std::function<void()> handler) {
    std::lock_guard hold(handlerLock());
    failureHandler() = std::move(handler);
}

void writeStderr(std::string_view text) {
    // The write result is ignored, and a failure here is neither recorded nor reported.
    writeAll(STDERR_FILENO, text);
}

bool debugEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("NORVI_APPLE_ENGINE_DEBUG");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return enabled;
}

void logDebug(std::string_view message) {
    if (debugEnabled()) {
        writeStderr("norvi-apple-engine: " + std::string(message) + "\n");
    }
}

}  // namespace norvi::engine
