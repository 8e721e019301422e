#include "audio-helper/core/platform/pulse_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "support/number_text.h"

namespace norvi::helper::pulse {
namespace {

// The cycle thread wakes once for this many cycles: half the wakeups of one a cycle, for 5 ms
// more delay on average, which the writer's 100 ms chunks do not show.
constexpr int cyclesPerWake = 2;
// A stream is mixed once it holds 40 ms and never holds more than 250 ms: the oldest audio
// goes first, so a stalled cycle thread or a drifting clock cannot build up latency. Before each
// wake's takes it then holds 30 to 40 ms, so a delivery may come up to 10 ms late, or two in a
// row up to 20 ms, before a take runs short.
constexpr std::size_t primeFrames = captureSampleRate * 40 / 1000;
constexpr std::size_t maximumFrames = captureSampleRate * 250 / 1000;
// After its takes a stream holds 10 to 20 ms. One that held more than a cycle beyond that after
// every take of a whole second holds a backlog, which goes down to settledFrames.
constexpr std::size_t settledFrames = primeFrames - cyclesPerWake * captureCycleFrames;
constexpr std::size_t backlogFrames = settledFrames + captureCycleFrames;
constexpr std::size_t backlogWindowCycles = captureSampleRate / captureCycleFrames;
// How often the control thread looks for new processes without being woken (a child started
// and orphaned within this time, before it plays, escapes its excluded parent), and how often it
// tries to reach a server that went away.
constexpr std::chrono::milliseconds lineageSlice{1000};
constexpr std::chrono::milliseconds reconnectSlice{250};

}  // namespace

void CaptureFifo::push(const void* bytes, std::size_t size) {
    const std::size_t count = size / sizeof(float) / channels_ * channels_;
    if (read_ > 0 && read_ >= samples_.size() / 2) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(read_));
        read_ = 0;
    }
    const std::size_t at = samples_.size();
    samples_.resize(at + count);
    std::memcpy(samples_.data() + at, bytes, count * sizeof(float));
    if (frames() > maximumFrames)
        read_ = samples_.size() - primeFrames * channels_;
}

void CaptureFifo::take(float* out, std::size_t frames, bool add) {
    if (!primed_) {
        if (this->frames() < primeFrames)
            return;
        primed_ = true;
        windowCycles_ = 0;
    }
    const std::size_t available = std::min(this->frames(), frames);
    const float* from = samples_.data() + read_;
    const std::size_t count = available * channels_;
    if (add) {
        for (std::size_t i = 0; i < count; ++i)
            out[i] += from[i];
    } else {
        std::copy(from, from + count, out);
    }
    read_ += count;
    if (available < frames) {
        primed_ = false;
        return;
    }
    windowLeast_ = windowCycles_ == 0 ? this->frames() : std::min(windowLeast_, this->frames());
    if (++windowCycles_ < backlogWindowCycles)
        return;
    if (windowLeast_ > backlogFrames)
        read_ += (windowLeast_ - settledFrames) * channels_;
    windowCycles_ = 0;
}

struct PulseCapture::Stream {
    PulseCapture* capture = nullptr;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_stream* stream = nullptr;
    std::uint32_t device = PA_INVALID_INDEX;
    CaptureFifo fifo;

    explicit Stream(std::uint32_t channels) : fifo(channels) {}

    static void onRead(pa_stream* stream, std::size_t, void* self) {
        auto* owner = static_cast<Stream*>(self);
        const void* data = nullptr;
        std::size_t size = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &size) < 0 || size == 0)
                return;
            if (data != nullptr) {
                std::lock_guard lock(owner->capture->dataMutex_);
                owner->fifo.push(data, size);
            }
            pa_stream_drop(stream);
        }
    }

    static void onState(pa_stream* stream, void* self) {
        auto* owner = static_cast<Stream*>(self);
        pa_threaded_mainloop_signal(owner->mainloop, 0);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            owner->capture->markDirty();
    }
};

PulseCapture::PulseCapture(std::shared_ptr<PulseServerLink> link, CaptureSelection selection,
                           std::optional<CaptureMicrophone> microphone, Cycle cycle)
    : link_(std::move(link)),
      microphone_(std::move(microphone)),
      cycle_(std::move(cycle)),
      selection_(std::move(selection)),
      lineage_(selection_.processes),
      exclusive_(selection_.exclusive) {}

PulseCapture::~PulseCapture() {
    stop();
}

void PulseCapture::markDirty() {
    {
        std::lock_guard lock(controlMutex_);
        dirty_ = true;
    }
    controlWake_.notify_all();
}

void PulseCapture::setSelection(CaptureSelection selection) {
    {
        std::lock_guard lock(selectionMutex_);
        selection_ = std::move(selection);
        selectionChanged_ = true;
    }
    markDirty();
}

bool PulseCapture::hasMicrophoneStream() {
    std::lock_guard lock(dataMutex_);
    return microphoneStream_ != nullptr;
}

std::size_t PulseCapture::monitoredStreams() {
    std::lock_guard lock(dataMutex_);
    return monitors_.size();
}

PulseCapture::Stream* PulseCapture::openStream(const std::string& device, std::uint32_t channels,
                                               std::optional<std::uint32_t> playback) {
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, captureSampleRate,
                                      static_cast<std::uint8_t>(channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
    auto owner = std::make_unique<Stream>(channels);
    owner->capture = this;
    owner->mainloop = connection_->mainloop();
    owner->stream = pa_stream_new(connection_->context(),
                                  playback ? "Norvi Process Tap Probe" : "Norvi Microphone",
                                  &sampleFormat, &map);
    if (owner->stream == nullptr) {
        throw PulseError(PulseError::Kind::stream,
                         "cannot create a record stream: " + connection_->lastError());
    }
    if (playback)
        pa_stream_set_monitor_stream(owner->stream, *playback);
    pa_stream_set_read_callback(owner->stream, &Stream::onRead, owner.get());
    pa_stream_set_state_callback(owner->stream, &Stream::onState, owner.get());
    // Deliveries of about one cycle keep the mix close to real time.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &sampleFormat));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(owner->stream, device.c_str(), &attributes, flags) < 0) {
        const std::string reason = connection_->lastError();
        closeStream(*owner);
        throw PulseError(PulseError::Kind::stream, "cannot record from " + device + ": " + reason);
    }
    Stream* stream = owner.get();
    std::lock_guard lock(dataMutex_);
    if (playback) {
        owner->device = std::stoul(device);
        monitors_[*playback] = std::move(owner);
    } else {
        microphoneStream_ = std::move(owner);
    }
    return stream;
}

void PulseCapture::closeStream(Stream& owner) {
    if (owner.stream == nullptr)
        return;
    pa_stream_set_read_callback(owner.stream, nullptr, nullptr);
    pa_stream_set_state_callback(owner.stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(owner.stream)))
        pa_stream_disconnect(owner.stream);
    pa_stream_unref(owner.stream);
    owner.stream = nullptr;
}

bool PulseCapture::leftOut(const PulseSnapshot& snapshot, const PulseStreamInfo& playback) {
    auto [decision, added] = decisions_.try_emplace(playback.index, false);
    if (added) {
        const std::optional<std::int32_t> pid = snapshot.processOf(playback);
        const bool named = pid && lineage_.contains(*pid);
        decision->second = named == exclusive_;
    }
    return decision->second;
}

void PulseCapture::reconcile() {
    const PulseSnapshot snapshot = connection_->snapshot(&cancel_);
    {
        std::lock_guard lock(selectionMutex_);
        if (selectionChanged_) {
            // More exclusions than before (the picker's filter over the first one) keep what
            // was left out, orphans included; any other change decides every stream anew.
            const std::vector<std::int32_t>& earlier = lineage_.roots();
            const bool more = exclusive_ && selection_.exclusive &&
                              std::all_of(earlier.begin(), earlier.end(), [&](std::int32_t root) {
                                  return std::find(selection_.processes.begin(),
                                                   selection_.processes.end(),
                                                   root) != selection_.processes.end();
                              });
            if (more) {
                lineage_ = ProcessLineage(selection_.processes, lineage_);
                std::erase_if(decisions_, [](const auto& entry) { return !entry.second; });
            } else {
                lineage_ = ProcessLineage(selection_.processes);
                decisions_.clear();
            }
            exclusive_ = selection_.exclusive;
            selectionChanged_ = false;
        }
    }
    std::map<std::uint32_t, std::uint32_t> wanted;  // playback stream -> monitor source
    for (const PulseStreamInfo& playback : snapshot.playbackStreams) {
        // A loopback's or a virtual sink's stream plays again what the capture hears at the
        // players themselves (including those it leaves out).
        if (leftOut(snapshot, playback) || isRelayStream(snapshot, playback))
            continue;
        const PulseSink* sink = snapshot.sink(playback.device);
        if (sink == nullptr || sink->monitorSource == PA_INVALID_INDEX)
            continue;
        wanted[playback.index] = sink->monitorSource;
    }
    std::erase_if(decisions_, [&](const auto& entry) {
        return std::none_of(snapshot.playbackStreams.begin(), snapshot.playbackStreams.end(),
                            [&](const PulseStreamInfo& stream) { return stream.index == entry.first; });
    });
    PulseConnection::Lock lock(*connection_);
    for (auto entry = monitors_.begin(); entry != monitors_.end();) {
        Stream& stream = *entry->second;
        auto want = wanted.find(entry->first);
        const bool good = PA_STREAM_IS_GOOD(pa_stream_get_state(stream.stream));
        if (want != wanted.end() && want->second == stream.device && good) {
            ++entry;
            continue;
        }
        if (!good && want != wanted.end() && want->second == stream.device) {
            failed_[entry->first] = stream.device;
            link_->note("cannot monitor a playback stream: " + connection_->lastError());
        }
        closeStream(stream);
        std::lock_guard data(dataMutex_);
        entry = monitors_.erase(entry);
    }
    std::erase_if(failed_, [&](const auto& entry) {
        auto want = wanted.find(entry.first);
        return want == wanted.end() || want->second != entry.second;
    });
    for (const auto& [playback, source] : wanted) {
        if (monitors_.contains(playback) || failed_.contains(playback))
            continue;
        try {
            openStream(std::to_string(source), 2, playback);
        } catch (const PulseError& error) {
            failed_[playback] = source;
            link_->note(error);
        }
    }
    // A microphone whose stream failed (its source went away, or the server came back without
    // it yet) is opened again.
    if (microphone_ && microphoneStream_ &&
        !PA_STREAM_IS_GOOD(pa_stream_get_state(microphoneStream_->stream))) {
        closeStream(*microphoneStream_);
        std::lock_guard data(dataMutex_);
        microphoneStream_.reset();
    }
    if (microphone_ && !microphoneStream_) {
        try {
            openStream(microphone_->source, microphone_->channels, std::nullopt);
        } catch (const PulseError& error) {
            link_->note(error);
        }
    }
}

void PulseCapture::attach(bool recovering) {
    connection_ = link_->connection(&cancel_, recovering);
    listener_ = connection_->addPlaybackChangeListener([this] { markDirty(); });
    // A microphone that cannot record fails the start; once running, the capture goes on
    // without it until it can record again.
    if (microphone_ && !recovering) {
        PulseConnection::Lock lock(*connection_);
        Stream* stream = openStream(microphone_->source, microphone_->channels, std::nullopt);
        connection_->waitUntilReady(stream->stream, "record from " + microphone_->source, &cancel_);
    }
    reconcile();
}

void PulseCapture::detach() {
    if (!connection_)
        return;
    if (listener_ != 0) {
        connection_->removePlaybackChangeListener(listener_);
        listener_ = 0;
    }
    {
        PulseConnection::Lock lock(*connection_);
        for (auto& [playback, stream] : monitors_)
            closeStream(*stream);
        if (microphoneStream_)
            closeStream(*microphoneStream_);
        std::lock_guard data(dataMutex_);
        monitors_.clear();
        microphoneStream_.reset();
    }
    failed_.clear();
    decisions_.clear();
    connection_.reset();
}

void PulseCapture::start() {
    try {
        attach(false);
    } catch (const PulseError&) {
        detach();
        throw;
    }
    cycleThread_ = std::thread([this] { runCycles(); });
    controlThread_ = std::thread([this] { runControl(); });
}

void PulseCapture::stop() {
    {
        std::lock_guard lock(controlMutex_);
        stopping_ = true;
    }
    cancel_.store(true);
    controlWake_.notify_all();
    if (cycleThread_.joinable())
        cycleThread_.join();
    if (controlThread_.joinable())
        controlThread_.join();
    detach();
}

bool PulseCapture::recover() {
    link_->tell("lost the audio server; reconnecting");
    detach();
    const auto lostAt = std::chrono::steady_clock::now();
    for (;;) {
        try {
            attach(true);
            const std::chrono::duration<double> away = std::chrono::steady_clock::now() - lostAt;
            link_->tell("reconnected to the audio server after " +
                        plainDecimalText(std::round(away.count() * 10) / 10) + " s");
            return true;
        } catch (const PulseError& error) {
            detach();
            if (error.kind() == PulseError::Kind::abandoned)
                return false;
        }
        if (std::chrono::steady_clock::now() - lostAt >= reconnectLimit) {
            const std::string message = "the audio server did not come back within " +
                                        std::to_string(reconnectLimit.count()) + " s";
            link_->tell(message);
            if (lost_)
                lost_(message);
            return false;
        }
        std::unique_lock lock(controlMutex_);
        if (controlWake_.wait_for(lock, reconnectSlice, [this] { return stopping_; }))
            return false;
    }
}

void PulseCapture::runControl() {
    for (;;) {
        bool dirty = false;
        {
            std::unique_lock lock(controlMutex_);
            controlWake_.wait_for(lock, lineageSlice, [this] { return dirty_ || stopping_; });
            if (stopping_)
                return;
            dirty = std::exchange(dirty_, false);
        }
        // Children are known before their parents exit, so that they stay where they belong.
        lineage_.refresh();
        if (!connection_->isConnected()) {
            if (!recover())
                return;
            continue;
        }
        // A microphone that could not record is tried again.
        if (!dirty && !(microphone_ && !hasMicrophoneStream()))
            continue;
        try {
            reconcile();
        } catch (const PulseError& error) {
            // A server that has just gone is told about once, by the recovery.
            if (connection_->isConnected())
                link_->note(error);
        }
    }
}

void PulseCapture::runCycles() {
    using Clock = std::chrono::steady_clock;
    const auto period =
        std::chrono::microseconds(1000000ull * captureCycleFrames * cyclesPerWake / captureSampleRate);
    std::vector<float> tap(captureCycleFrames * 2);
    std::vector<float> microphone(microphone_ ? captureCycleFrames * microphone_->channels : 0);
    auto next = Clock::now() + period;
    for (;;) {
        {
            std::unique_lock lock(controlMutex_);
            if (controlWake_.wait_until(lock, next, [this] { return stopping_; }))
                return;
        }
        for (int cycle = 0; cycle < cyclesPerWake; ++cycle) {
            std::fill(tap.begin(), tap.end(), 0.0f);
            std::fill(microphone.begin(), microphone.end(), 0.0f);
            {
                std::lock_guard lock(dataMutex_);
                for (auto& [playback, stream] : monitors_)
                    stream->fifo.take(tap.data(), captureCycleFrames, true);
                if (microphoneStream_)
                    microphoneStream_->fifo.take(microphone.data(), captureCycleFrames, false);
            }
            // While the server is away the cycles go on in silence, so that the stream keeps time.
            cycle_(tap, microphone);
        }
        next += period;
        // After a stall the cycles resume at the present instead of catching up in a burst.
        if (Clock::now() - next > std::chrono::milliseconds(200))
            next = Clock::now();
    }
}

}  // namespace norvi::helper::pulse
