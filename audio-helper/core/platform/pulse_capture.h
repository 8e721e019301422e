#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio-helper/core/platform/process_lineage.h"
#include "audio-helper/core/platform/pulse_connection.h"

// What the computer plays, captured stream by stream: one monitor stream per playback stream
// (kept up to date as streams come and go), mixed to 48 kHz stereo float, optionally with a
// record stream on a source, delivered in cycles of 10 ms from a thread of its own.

namespace norvi::helper::pulse {

constexpr std::uint32_t captureSampleRate = 48000;
constexpr std::uint32_t captureCycleFrames = 480;

// Which playback streams the mix takes, by the process that plays them.
struct CaptureSelection {
    // Processes named here count with all their descendants (browsers and Electron apps play
    // from child processes).
    std::vector<std::int32_t> processes;
    // True: every stream except those of `processes`; false: only those of `processes`.
    bool exclusive = true;
};

struct CaptureMicrophone {
    std::string source;
    std::uint32_t channels = 1;
};

// A stream's samples on their way from the event thread to the cycle thread. A stream is
// mixed once it holds 40 ms (a little more than one wake's two cycles), and waits to refill
// after running short, so the timing jitter of the server's deliveries does not cut the audio
// into pieces. It holds at most a quarter of a second, and when it has held more than it needs
// for a whole second (a stall of the server left a backlog behind) it drops the oldest of the
// excess at once, so the capture's delay comes back to its usual few tens of milliseconds.
class CaptureFifo {
  public:
    explicit CaptureFifo(std::uint32_t channels) : channels_(channels) {}
    void push(const void* bytes, std::size_t size);
    // Adds one cycle of `frames` frames into `out` (or copies it when `add` is false); what the
    // stream lacks stays as it is.
    void take(float* out, std::size_t frames, bool add);
    std::size_t frames() const { return (samples_.size() - read_) / channels_; }

  private:
    std::uint32_t channels_;
    std::vector<float> samples_;
    std::size_t read_ = 0;
    bool primed_ = false;
    // The least the stream held after a take, over the cycles of the current window.
    std::size_t windowLeast_ = 0;
    std::size_t windowCycles_ = 0;
};

// How long the capture waits for a server that went away to come back before it gives up.
constexpr std::chrono::seconds reconnectLimit{10};

class PulseCapture {
  public:
    // Both spans are interleaved: the tap mix (stereo) and the microphone (empty without one).
    using Cycle =
        std::function<void(std::span<const float> tap, std::span<const float> microphone)>;

    PulseCapture(std::shared_ptr<PulseServerLink> link, CaptureSelection selection,
                 std::optional<CaptureMicrophone> microphone, Cycle cycle);
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Connects, opens the streams and starts the cycles; throws PulseError, having released
    // whatever it opened.
    void start();
    // Returns once the cycle callback has run for the last time and every stream is closed.
    void stop();
    void setSelection(CaptureSelection selection);
    // Called once, from the control thread, when the server went away during the capture and
    // did not come back within reconnectLimit. The cycles go on (in silence) until stop().
    void onServerLost(std::function<void(const std::string&)> lost) { lost_ = std::move(lost); }
    // Playback streams monitored right now.
    std::size_t monitoredStreams();

  private:
    struct Stream;

    void markDirty();
    // Connects through the link and opens every stream the capture wants; throws PulseError.
    void attach(bool recovering);
    bool hasMicrophoneStream();
    // Closes every stream and lets the connection go.
    void detach();
    // Opens monitor streams for new playback streams and closes those that went away.
    void reconcile();
    // After the connection was lost: reconnects, or gives up after reconnectLimit. False when
    // the control thread should end.
    bool recover();
    Stream* openStream(const std::string& device, std::uint32_t channels,
                       std::optional<std::uint32_t> playback);
    void closeStream(Stream& stream);
    void runCycles();
    void runControl();
    // Whether a playback stream of this process is left out; decided once for the stream's life.
    bool leftOut(const PulseSnapshot& snapshot, const PulseStreamInfo& playback);

    std::shared_ptr<PulseServerLink> link_;
    std::optional<CaptureMicrophone> microphone_;
    Cycle cycle_;
    std::function<void(const std::string&)> lost_;

    std::mutex selectionMutex_;
    CaptureSelection selection_;
    bool selectionChanged_ = false;

    // The control thread's own (and start()'s, before that thread runs).
    std::shared_ptr<PulseConnection> connection_;
    int listener_ = 0;
    ProcessLineage lineage_;
    bool exclusive_ = true;
    // Playback stream -> left out: a stream once left out stays out, whatever becomes of the
    // processes it came from.
    std::map<std::uint32_t, bool> decisions_;
    // Playback streams whose monitor failed, with the monitor source tried: not tried again there.
    std::map<std::uint32_t, std::uint32_t> failed_;

    // Changed with the event thread's lock held and under dataMutex_; the cycle thread reads
    // the fifos under dataMutex_.
    std::mutex dataMutex_;
    std::map<std::uint32_t, std::unique_ptr<Stream>> monitors_;
    std::unique_ptr<Stream> microphoneStream_;

    std::mutex controlMutex_;
    std::condition_variable controlWake_;
    bool dirty_ = false;
    bool stopping_ = false;
    // Gives up the control thread's waits on the server when the capture stops.
    std::atomic<bool> cancel_{false};
    std::thread cycleThread_;
    std::thread controlThread_;
};

}  // namespace norvi::helper::pulse
