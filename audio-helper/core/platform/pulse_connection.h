#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

// A client connection to the audio server over the PulseAudio protocol (PulseAudio itself or
// PipeWire's pulse server), with its own event thread, and synchronous snapshots of what the
// server knows: clients, playback and record streams, sources, sinks.

namespace norvi::helper::pulse {

// A failure talking to the server; what() says what failed and why.
class PulseError : public std::runtime_error {
  public:
    // abandoned: the wait was given up (a termination signal, or abandonServerWaits()); nobody
    // needs to hear about it.
    enum class Kind { unreachable, stream, device, unsupported, abandoned };
    PulseError(Kind kind, const std::string& message, bool unanswered = false)
        : std::runtime_error(message), kind_(kind), unanswered_(unanswered) {}
    Kind kind() const { return kind_; }
    // The server did not answer within serverAnswerLimit (it hangs).
    bool unanswered() const { return unanswered_; }

  private:
    Kind kind_;
    bool unanswered_;
};

using Properties = std::map<std::string, std::string>;

struct PulseClient {
    std::uint32_t index = PA_INVALID_INDEX;
    Properties properties;
};

struct PulseStreamInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
    // The sink of a playback stream, the source of a record stream.
    std::uint32_t device = PA_INVALID_INDEX;
    bool corked = false;
    // The module that made the stream: a loopback's or a combined sink's module for a stream
    // without a client, the protocol module for a client's.
    std::uint32_t ownerModule = PA_INVALID_INDEX;
    Properties properties;
};

struct PulseSource {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    pa_sample_spec sampleFormat{};
    // PA_INVALID_INDEX unless the source is the monitor of a sink.
    std::uint32_t monitorOfSink = PA_INVALID_INDEX;
    // The module that made it (a remap or echo-cancelling source), as for streams.
    std::uint32_t ownerModule = PA_INVALID_INDEX;
    Properties properties;
};

struct PulseSink {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::uint32_t monitorSource = PA_INVALID_INDEX;
    std::uint32_t ownerModule = PA_INVALID_INDEX;
    Properties properties;
};

// What the server reported at one moment, each list in the server's index order.
struct PulseSnapshot {
    std::vector<PulseClient> clients;
    std::vector<PulseStreamInfo> playbackStreams;
    std::vector<PulseStreamInfo> recordStreams;
    std::vector<PulseSource> sources;
    std::vector<PulseSink> sinks;
    std::string defaultSink;
    std::string defaultSource;

    const PulseClient* client(std::uint32_t index) const;
    const PulseSource* source(std::uint32_t index) const;
    const PulseSource* sourceNamed(const std::string& name) const;
    const PulseSink* sink(std::uint32_t index) const;
    // The process a stream belongs to: its own "application.process.id", else its client's.
    std::optional<std::int32_t> processOf(const PulseStreamInfo& stream) const;
};

// The process ID a client names, when it names one.
std::optional<std::int32_t> processIDOf(const Properties& properties);
// What identifies an application: "application.id", else the Flatpak app id, else the binary.
std::string applicationIDOf(const Properties& properties);
// Whether the process exists and has not ended (a zombie has ended).
bool processIsAlive(std::int32_t pid);

// Every wait on the server ends with PulseError when the server has not answered within this
// time: a server that hangs (stopped, or stuck) never holds the helper for longer.
constexpr std::chrono::seconds serverAnswerLimit{5};
// Gives up every wait on the server, now and from now on, as a termination signal does: the
// process is on its way out and must not wait for a server that may never answer.
void abandonServerWaits();
bool serverWaitsAbandoned();

// Whether a playback stream only carries audio that the capture already hears at its source:
// the stream of a loopback that records a sink's monitor, or of a virtual sink (a combined
// sink, an equalizer or echo-cancelling sink) that plays what its own sink received. Such a
// stream belongs to a module (PulseAudio) or to a link group of nodes (PipeWire) that also owns
// a sink or a record stream on a monitor.
bool isRelayStream(const PulseSnapshot& snapshot, const PulseStreamInfo& playback);

class PulseConnection {
  public:
    // Connects to the server the environment names (PULSE_SERVER, PULSE_RUNTIME_PATH, ...),
    // never starting one. Throws PulseError (unreachable, abandoned). `cancel`, when given, gives
    // the wait up once it holds (checked at least every tenth of a second), as every wait here.
    static std::shared_ptr<PulseConnection> connect(const std::atomic<bool>* cancel = nullptr);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Holds the event thread's lock; every call on the context or a stream needs it.
    class Lock {
      public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        PulseConnection& connection_;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    // False once the server has gone away.
    bool isConnected();
    std::string lastError();

    // Every list at once. Takes the lock itself; throws PulseError when the server has gone.
    PulseSnapshot snapshot(const std::atomic<bool>* cancel = nullptr);
    // With the lock held: waits (releasing the lock meanwhile) until the operation is done.
    void waitFor(pa_operation* operation, const char* what,
                 const std::atomic<bool>* cancel = nullptr);
    // With the lock held: waits until the stream is ready; throws PulseError (stream) if it fails.
    void waitUntilReady(pa_stream* stream, const std::string& what,
                        const std::atomic<bool>* cancel = nullptr);

    // Called on the event thread when a playback stream comes, changes or goes, when a record
    // stream comes or goes (a loopback's two halves may show up in either order), and when the
    // connection to the server is lost.
    using ChangeListener = std::function<void()>;
    int addPlaybackChangeListener(ChangeListener listener);
    void removePlaybackChangeListener(int id);

  private:
    PulseConnection() = default;
    static void signalState(pa_context* context, void* self);
    static void subscription(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* self);
    // With the lock held: waits until `done` holds. Throws PulseError when the server goes away
    // (unless `done` already holds), does not answer within serverAnswerLimit, or the wait is
    // given up.
    void waitUntil(const std::function<bool()>& done, const std::string& what,
                   const std::atomic<bool>* cancel);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool subscribed_ = false;
    // Set once the context has been ready.
    bool ready_ = false;
    // Touched with the event thread's lock held.
    std::map<int, ChangeListener> listeners_;
    int nextListener_ = 1;
};

// The one connection a platform shares, made on first use and made again after the server
// went away. The reason a connection failed is written to standard error once.
class PulseServerLink {
  public:
    // Throws PulseError (unreachable, abandoned); the reason is noted unless `quiet`.
    std::shared_ptr<PulseConnection> connection(const std::atomic<bool>* cancel = nullptr,
                                                bool quiet = false);
    // Writes "PulseAudio backend: " and the message to standard error, once per distinct text.
    void note(const std::string& message);
    // The same for a failure; a wait that was given up says nothing.
    void note(const PulseError& error);
    // Writes the line every time: news of the server's life (lost, back) is not a repeat.
    void tell(const std::string& message);

  private:
    void noteLocked(const std::string& message);

    std::mutex mutex_;
    std::shared_ptr<PulseConnection> connection_;
    // A server that did not answer is not asked again for serverAnswerLimit: each call that
    // needs it fails at once meanwhile, instead of waiting as long again.
    std::optional<PulseError> unanswered_;
    std::chrono::steady_clock::time_point unansweredAt_;
    std::vector<std::string> noted_;
};

}  // namespace norvi::helper::pulse
