#include <asio/experimental/awaitable_operators.hpp>

#include "audio-helper/core/commands.h"
#include "audio-helper/core/helper_error.h"
#include "audio-helper/core/output_records.h"
#include "audio-helper/core/pcm_json_line_writer.h"
#include "audio-helper/core/stream_duration.h"
#include "audio-helper/core/stream_end.h"
#include "audio-helper/core/termination_signal.h"
#include "audio-helper/tap/process_tap_probe.h"

namespace norvi::helper {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr char deviceStoppedMessage[] = "The tap aggregate device stopped running.";

void requireProcessTaps(const HelperContext& context) {
    if (!context.platform.operatingSystem->isOperatingSystemAtLeast({14, 2, 0})) {
        throw HelperError("Core Audio process taps require macOS 14.2 or newer.");
    }
}

}  // namespace

asio::awaitable<void> runTapStream(HelperContext& context, const CommandOptions& options) {
    requireProcessTaps(context);
    auto writer = std::make_shared<PcmJsonLineWriter>("tap-stream");
    ProcessTapProbe probe(context.platform.coreAudio, writer);
    // A termination signal during a start that has not returned gives the start up, and so does
    // the reader of the records going away: the run then stops in order, as it would after a
    // signal or a failed write while streaming. A start that fails after the
    // signal has arrived was given up by it too (the platform gives up its waits on the signal).
    bool startGivenUp = false;
    try {
        probe.start(options);
    } catch (const StartGivenUp&) {
        startGivenUp = true;
        // Given up for a reader that has gone: the platform's waits on the system end now too,
        // as they do on a signal, so that releasing what was made does not wait for them.
        if (!terminationSignalArrived() && context.platform.abandonWaits)
            context.platform.abandonWaits();
    } catch (const std::exception& error) {
        probe.stop();
        if (!terminationSignalArrived()) {
            writer->writeDiagnostic("stream_start_failed",
                                    PcmJsonLineWriter::Details{{"message", error.what()}});
            writer->flush();
            throw;
        }
        startGivenUp = true;
    }
    bool deviceStopped = false;
    if (!startGivenUp) {
        const auto end = co_await (waitForEndOfStream(*writer, streamTimeLimit(options.durationSeconds)) ||
                                   probe.waitUntilDeviceStops());
        deviceStopped = end.index() == 1;
    }
    probe.stop();
    if (deviceStopped) {
        writer->writeDiagnostic("stream_stopped", PcmJsonLineWriter::Details{{"message", deviceStoppedMessage}});
    }
    writer->writeEnded();
    writer->flush();
    requireWrittenOutput(*writer);
    if (deviceStopped) {
        throw HelperError(deviceStoppedMessage);
    }
}

void runTapAccessRequest(HelperContext& context) {
    requireProcessTaps(context);
    ProcessTapProbe probe(context.platform.coreAudio, nullptr);
    const CommandOptions defaults;
    try {
        probe.start(defaults);
        probe.stop();
        printJSON(TapAccessResult{.granted = true, .message = std::nullopt, .requested = true});
    } catch (const std::exception& error) {
        probe.stop();
        printJSON(TapAccessResult{
            .granted = false, .message = std::string(error.what()), .requested = true});
    }
}

}  // namespace norvi::helper
