/*
 * Talks to the audio server over the PulseAudio protocol through a threaded event loop, and turns
 * its asynchronous calls into blocking ones. connect() builds the loop and context and waits until
 * the context is ready. Any later call on the context needs PulseConnection::Lock held, and
 * waitFor/waitUntil must be entered with it. They sleep on the loop's condition, woken by server
 * callbacks and by a 100 ms timer, so a wait can be given up or time out. snapshot() chains six
 * such waits into one picture of the server, and isRelayStream reads that picture. PulseServerLink
 * keeps one shared connection, remembers a server that hung, and writes each distinct failure
 * once.
 */
#include "audio-helper/core/platform/pulse_connection.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "audio-helper/core/platform/process_lineage.h"
#include "audio-helper/core/stderr_writer.h"
#include "audio-helper/core/termination_signal.h"

namespace norvi::helper::pulse {
namespace {

// Copies only the entries pa_proplist_gets can return as strings; a key whose value it does not
// return is left out of the map.
Properties propertiesOf(const pa_proplist* list) {
    Properties properties;
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(list, &state)) {
        if (const char* value = pa_proplist_gets(list, key))
            properties[key] = value;
    }
    return properties;
}

// An absent key and an empty value look the same to every caller here: both give "".
std::string propertyOr(const Properties& properties, const char* key) {
    auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

// Process-wide and one-way: set by abandonServerWaits() and never cleared here.
std::atomic<bool> waitsAbandoned{false};

// A null `cancel` leaves only the process-wide reasons, abandonServerWaits() or a termination
// signal.
bool givenUp(const std::atomic<bool>* cancel) {
    return serverWaitsAbandoned() || (cancel != nullptr && cancel->load());
}

// A wait on the server looks again at least this often, so that it can be given up.
constexpr std::chrono::milliseconds waitSlice{100};

// An absolute deadline on the loop's realtime clock, in microseconds: 100 ms * 1000 = 100000 µs
// after now.
pa_usec_t nextSlice() {
    return pa_rtclock_now() + static_cast<pa_usec_t>(waitSlice.count()) * 1000;
}

}  // namespace

// Linear search; the pointer points into this snapshot's vector and lives only as long as that
// vector is unchanged.
const PulseClient* PulseSnapshot::client(std::uint32_t index) const {
    for (const PulseClient& entry : clients) {
        if (entry.index == index)
            return &entry;
    }
    return nullptr;
}

const PulseSource* PulseSnapshot::source(std::uint32_t index) const {
    for (const PulseSource& entry : sources) {
        if (entry.index == index)
            return &entry;
    }
    return nullptr;
}

// The first source with that exact name, or null when none has it.
const PulseSource* PulseSnapshot::sourceNamed(const std::string& name) const {
    for (const PulseSource& entry : sources) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

const PulseSink* PulseSnapshot::sink(std::uint32_t index) const {
    for (const PulseSink& entry : sinks) {
        if (entry.index == index)
            return &entry;
    }
    return nullptr;
}

// The stream's own process ID wins. The client's is used only when the stream names none, or names
// one that does not parse. An unknown client index gives nullopt.
std::optional<std::int32_t> PulseSnapshot::processOf(const PulseStreamInfo& stream) const {
    if (auto pid = processIDOf(stream.properties))
        return pid;
    if (const PulseClient* owner = client(stream.client))
        return processIDOf(owner->properties);
    return std::nullopt;
}

// The whole text must be a positive decimal: "1234" gives 1234; "12a", "0", "-5" and "" give
// nullopt.
std::optional<std::int32_t> processIDOf(const Properties& properties) {
    const std::string text = propertyOr(properties, PA_PROP_APPLICATION_PROCESS_ID);
    std::int32_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// The first non-empty value in key order; "" when all three are missing or empty.
std::string applicationIDOf(const Properties& properties) {
    for (const char* key : {PA_PROP_APPLICATION_ID, "pipewire.access.portal.app_id",
                            PA_PROP_APPLICATION_PROCESS_BINARY}) {
        std::string value = propertyOr(properties, key);
        if (!value.empty())
            return value;
    }
    return {};
}

// A process whose stat cannot be read counts as not alive.
bool processIsAlive(std::int32_t pid) {
    const std::optional<ProcessStat> stat = readProcessStat(pid);
    return stat && !stat->ended();
}

void abandonServerWaits() {
    waitsAbandoned.store(true);
}

// Also true once a termination signal arrived, even if abandonServerWaits() was never called.
bool serverWaitsAbandoned() {
    return waitsAbandoned.load() || terminationSignalArrived();
}

namespace {

// The group an object belongs to: the module that made it (a client's own streams belong to the
// protocol module that serves the client, which says nothing), else its PipeWire link group.
struct Group {
    std::uint32_t module = PA_INVALID_INDEX;
    std::string linkGroup;

    bool empty() const { return module == PA_INVALID_INDEX && linkGroup.empty(); }
    // Either half matches alone: the same owning module, or the same non-empty "node.link-group".
    bool holds(std::uint32_t ownerModule, const Properties& properties) const {
        return (module != PA_INVALID_INDEX && ownerModule == module) ||
               (!linkGroup.empty() && propertyOr(properties, "node.link-group") == linkGroup);
    }
};

Group groupOf(std::uint32_t ownerModule, const Properties& properties) {
    return {ownerModule, propertyOr(properties, "node.link-group")};
}

// A stream with a client gets no module. Its owner is the protocol module that serves every
// client, so it can match only by link group. Example: client 7, ownerModule 12 gives a group with
// module PA_INVALID_INDEX.
Group groupOf(const PulseStreamInfo& stream) {
    return groupOf(stream.client == PA_INVALID_INDEX ? stream.ownerModule : PA_INVALID_INDEX,
                   stream.properties);
}

// Whether a group records what a sink plays: a stream of its on a sink's monitor, or on a source
// that is itself made of a sink's monitor (a remapped monitor), `depth` levels down at most.
bool recordsASink(const PulseSnapshot& snapshot, const Group& group, int depth) {
    // `depth` bounds the recursion through sources made by other groups, so even sources that
    // refer to each other in a loop end the search.
    if (group.empty() || depth == 0)
        return false;
    for (const PulseStreamInfo& record : snapshot.recordStreams) {
        if (!group.holds(groupOf(record).module, record.properties))
            continue;
        // A record stream of the group that says it captures a sink counts at once, without
        // looking at its source.
        if (propertyOr(record.properties, "stream.capture.sink") == "true")
            return true;
        const PulseSource* source = snapshot.source(record.device);
        // The record stream's source is a sink's monitor, or the group that made that source
        // itself records a sink, checked one level less deep.
        if (source != nullptr &&
            (source->monitorOfSink != PA_INVALID_INDEX ||
             recordsASink(snapshot, groupOf(source->ownerModule, source->properties), depth - 1))) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A stream with neither a client-free module nor a link group is never a relay. Otherwise its
// group owning any sink is enough; failing that, the record-stream search decides.
bool isRelayStream(const PulseSnapshot& snapshot, const PulseStreamInfo& playback) {
    const Group group = groupOf(playback);
    if (group.empty())
        return false;
    for (const PulseSink& sink : snapshot.sinks) {
        if (group.holds(sink.ownerModule, sink.properties))
            return true;
    }
    // Virtual sources sit on top of one another only a few deep.
    return recordsASink(snapshot, group, 4);
}

// ---- PulseConnection ----

PulseConnection::Lock::Lock(PulseConnection& connection) : connection_(connection) {
    pa_threaded_mainloop_lock(connection_.mainloop_);
}

PulseConnection::Lock::~Lock() {
    pa_threaded_mainloop_unlock(connection_.mainloop_);
}

// Runs on the event thread. The signal wakes any waitUntil so it rechecks the context state. Once
// the state is failed or terminated, every listener hears of it, with the loop's lock held.
void PulseConnection::signalState(pa_context* context, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    pa_threaded_mainloop_signal(connection->mainloop_, 0);
    // A server that went away is news for whoever follows the streams.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        for (auto& [id, listener] : connection->listeners_)
            listener();
    }
}

// Order matters: loop, context, state callback, loop thread, then connect under the lock. When a
// step throws, the shared_ptr's destructor releases whatever was already made.
std::shared_ptr<PulseConnection> PulseConnection::connect(const std::atomic<bool>* cancel) {
    if (givenUp(cancel))
        throw PulseError(PulseError::Kind::abandoned, "gave up connecting to the audio server.");
    // Built with new because the constructor is private to this class.
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    connection->mainloop_ = pa_threaded_mainloop_new();
    if (connection->mainloop_ == nullptr) {
        throw PulseError(PulseError::Kind::unreachable, "cannot create the PulseAudio event loop.");
    }
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "norvi-audio-helper");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.norvi.audio-helper");
    connection->context_ = pa_context_new_with_proplist(
        pa_threaded_mainloop_get_api(connection->mainloop_), "norvi-audio-helper", properties);
    pa_proplist_free(properties);
    if (connection->context_ == nullptr) {
        throw PulseError(PulseError::Kind::unreachable, "cannot create a PulseAudio context.");
    }
    // Set before the loop starts and before connecting, so no state change goes unsignalled.
    pa_context_set_state_callback(connection->context_, &PulseConnection::signalState,
                                  connection.get());
    if (pa_threaded_mainloop_start(connection->mainloop_) < 0) {
        throw PulseError(PulseError::Kind::unreachable,
                         "cannot start the PulseAudio event thread.");
    }
    Lock lock(*connection);
    // Never start a server of our own: a missing server is reported, not papered over.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw PulseError(PulseError::Kind::unreachable,
                         "cannot reach the audio server: " + connection->lastError());
    }
    // ready_ is still false here, so a context that fails now is reported as never reached rather
    // than lost.
    connection->waitUntil(
        [&connection] { return pa_context_get_state(connection->context_) == PA_CONTEXT_READY; },
        "reach the audio server", cancel);
    // From here on, waitUntil words a dead context as a lost server.
    connection->ready_ = true;
    return connection;
}

// The callbacks are cleared under the lock before disconnecting, so no listener runs during
// teardown. The loop is stopped after the lock is released, since stopping joins the event thread.
// A connection whose context was never made only needs its loop stopped and freed.
PulseConnection::~PulseConnection() {
    if (mainloop_ == nullptr)
        return;
    if (context_ != nullptr) {
        {
            Lock lock(*this);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        pa_threaded_mainloop_stop(mainloop_);
        pa_context_unref(context_);
    } else {
        pa_threaded_mainloop_stop(mainloop_);
    }
    pa_threaded_mainloop_free(mainloop_);
}

// Takes the lock itself.
bool PulseConnection::isConnected() {
    Lock lock(*this);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Only meaningful right after a call on the context that failed.
std::string PulseConnection::lastError() {
    return pa_strerror(pa_context_errno(context_));
}

// The lock is held on entry; pa_threaded_mainloop_wait releases it while sleeping. The repeating
// timer wakes the wait every 100 ms even when the server is silent, so cancel and the deadline are
// seen. Example: a silent server gives about 50 wakes, then the unanswered error after 5 s.
void PulseConnection::waitUntil(const std::function<bool()>& done, const std::string& what,
                                const std::atomic<bool>* cancel) {
    if (done())
        return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    pa_time_event* slices = pa_context_rttime_new(
        context_, nextSlice(),
        [](pa_mainloop_api*, pa_time_event* event, const timeval*, void* self) {
            auto* connection = static_cast<PulseConnection*>(self);
            pa_threaded_mainloop_signal(connection->mainloop_, 0);
            pa_context_rttime_restart(connection->context_, event, nextSlice());
        },
        this);
    // Frees the timer on every way out, including each throw below.
    struct Release {
        pa_mainloop_api* api;
        pa_time_event* event;
        ~Release() {
            if (event != nullptr)
                api->time_free(event);
        }
    } release{api, slices};
    const auto deadline = std::chrono::steady_clock::now() + serverAnswerLimit;
    for (;;) {
        // `done` is checked before the context state, so a finished wait succeeds even if the
        // server went away just after.
        if (done())
            return;
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            // Before the context was ready the server was never reached; after, it went away.
            throw PulseError(PulseError::Kind::unreachable,
                             (ready_ ? "lost the audio server while trying to " + what + ": "
                                     : "cannot reach the audio server: ") +
                                 lastError());
        }
        if (givenUp(cancel)) {
            throw PulseError(PulseError::Kind::abandoned, "gave up trying to " + what + ".");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw PulseError(PulseError::Kind::unreachable,
                             "the audio server did not answer within " +
                                 std::to_string(serverAnswerLimit.count()) + " s while trying to " +
                                 what + ".",
                             true);
        }
        pa_threaded_mainloop_wait(mainloop_);
    }
}

// A null operation means the request could not be sent. The state callback signals the loop once
// the operation leaves RUNNING, which ends the waitUntil below.
void PulseConnection::waitFor(pa_operation* operation, const char* what,
                              const std::atomic<bool>* cancel) {
    if (operation == nullptr) {
        throw PulseError(PulseError::Kind::unreachable,
                         std::string("cannot ") + what + ": " + lastError());
    }
    pa_operation_set_state_callback(
        operation,
        [](pa_operation*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        mainloop_);
    try {
        waitUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                  what, cancel);
    } catch (const PulseError&) {
        // On failure the operation is cancelled, so its callback does not run later and write into
        // a result, such as a snapshot list, that the throw is about to unwind.
        pa_operation_set_state_callback(operation, nullptr, nullptr);
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        throw;
    }
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
}

// A failed or terminated stream throws from inside the predicate; the error passes out of
// waitUntil unchanged.
void PulseConnection::waitUntilReady(pa_stream* stream, const std::string& what,
                                     const std::atomic<bool>* cancel) {
    waitUntil(
        [this, stream, &what] {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (!PA_STREAM_IS_GOOD(state))
                throw PulseError(PulseError::Kind::stream, "cannot " + what + ": " + lastError());
            return state == PA_STREAM_READY;
        },
        what, cancel);
}

// Six requests run one after another, each fully waited for. The server can change between them,
// so a stream may name a sink or client missing from the other lists.
PulseSnapshot PulseConnection::snapshot(const std::atomic<bool>* cancel) {
    Lock lock(*this);
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        throw PulseError(PulseError::Kind::unreachable, "lost the audio server: " + lastError());
    }
    PulseSnapshot snapshot;
    waitFor(pa_context_get_client_info_list(
                context_,
                [](pa_context*, const pa_client_info* info, int eol, void* list) {
                    // List callbacks run once per entry and once more with eol set; only the
                    // per-entry calls add anything. Strings and properties are copied, and null
                    // names become "".
                    if (eol == 0 && info != nullptr) {
                        static_cast<std::vector<PulseClient>*>(list)->push_back(
                            {info->index, propertiesOf(info->proplist)});
                    }
                },
                &snapshot.clients),
            "list the audio clients", cancel);
    waitFor(pa_context_get_sink_input_info_list(
                context_,
                [](pa_context*, const pa_sink_input_info* info, int eol, void* list) {
                    if (eol == 0 && info != nullptr) {
                        static_cast<std::vector<PulseStreamInfo>*>(list)->push_back(
                            {info->index, info->client, info->sink, info->corked != 0,
                             info->owner_module, propertiesOf(info->proplist)});
                    }
                },
                &snapshot.playbackStreams),
            "list the playback streams", cancel);
    waitFor(pa_context_get_source_output_info_list(
                context_,
                [](pa_context*, const pa_source_output_info* info, int eol, void* list) {
                    if (eol == 0 && info != nullptr) {
                        static_cast<std::vector<PulseStreamInfo>*>(list)->push_back(
                            {info->index, info->client, info->source, info->corked != 0,
                             info->owner_module, propertiesOf(info->proplist)});
                    }
                },
                &snapshot.recordStreams),
            "list the record streams", cancel);
    waitFor(pa_context_get_source_info_list(
                context_,
                [](pa_context*, const pa_source_info* info, int eol, void* list) {
                    if (eol == 0 && info != nullptr) {
                        static_cast<std::vector<PulseSource>*>(list)->push_back(
                            {info->index, info->name ? info->name : "",
                             info->description ? info->description : "", info->sample_spec,
                             info->monitor_of_sink, info->owner_module,
                             propertiesOf(info->proplist)});
                    }
                },
                &snapshot.sources),
            "list the sources", cancel);
    waitFor(pa_context_get_sink_info_list(
                context_,
                [](pa_context*, const pa_sink_info* info, int eol, void* list) {
                    if (eol == 0 && info != nullptr) {
                        static_cast<std::vector<PulseSink>*>(list)->push_back(
                            {info->index, info->name ? info->name : "", info->monitor_source,
                             info->owner_module, propertiesOf(info->proplist)});
                    }
                },
                &snapshot.sinks),
            "list the sinks", cancel);
    // Null default names leave empty strings.
    waitFor(pa_context_get_server_info(
                context_,
                [](pa_context*, const pa_server_info* info, void* target) {
                    auto* snapshot = static_cast<PulseSnapshot*>(target);
                    if (info == nullptr)
                        return;
                    snapshot->defaultSink = info->default_sink_name ? info->default_sink_name : "";
                    snapshot->defaultSource =
                        info->default_source_name ? info->default_source_name : "";
                },
                &snapshot),
            "read the server information", cancel);
    return snapshot;
}

// Every playback-stream event (new, change, remove) reaches the listeners. Record streams reach
// them only when they come or go; their change events are dropped.
void PulseConnection::subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                   void* self) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
        !(facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT && kind != PA_SUBSCRIPTION_EVENT_CHANGE)) {
        return;
    }
    for (auto& [id, listener] : static_cast<PulseConnection*>(self)->listeners_)
        listener();
}

// The first listener subscribes the connection. subscribed_ is set only after the subscription
// succeeded, so a failed attempt throws and is tried again by the next call. The ids start at 1
// and only grow.
int PulseConnection::addPlaybackChangeListener(ChangeListener listener) {
    Lock lock(*this);
    if (!subscribed_) {
        pa_context_set_subscribe_callback(context_, &PulseConnection::subscription, this);
        pa_operation* operation =
            pa_context_subscribe(
            context_,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
            nullptr, nullptr);
        waitFor(operation, "follow the playback streams");
        subscribed_ = true;
    }
    const int id = nextListener_++;
    listeners_[id] = std::move(listener);
    return id;
}

// Erasing an id that is not there does nothing.
void PulseConnection::removePlaybackChangeListener(int id) {
    Lock lock(*this);
    listeners_.erase(id);
}

// ---- PulseServerLink ----

std::shared_ptr<PulseConnection> PulseServerLink::connection(const std::atomic<bool>* cancel,
                                                            bool quiet) {
    // The whole attempt runs under mutex_, so concurrent callers wait for one connect instead of
    // each opening their own.
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->isConnected())
        return connection_;
    connection_.reset();
    const auto now = std::chrono::steady_clock::now();
    // A recent hang fails at once with the stored error. Example: a timeout at t = 0 s makes a
    // call at 3 s throw without connecting, while a call at 6 s tries again.
    if (unanswered_ && now - unansweredAt_ < serverAnswerLimit)
        throw *unanswered_;
    unanswered_.reset();
    try {
        connection_ = PulseConnection::connect(cancel);
    } catch (const PulseError& error) {
        // Only errors flagged unanswered are remembered; any other failure is retried on the next
        // call.
        if (error.unanswered()) {
            unanswered_ = error;
            unansweredAt_ = std::chrono::steady_clock::now();
        }
        // A given-up wait is never written, and `quiet` silences the rest. The error is rethrown
        // either way.
        if (!quiet && error.kind() != PulseError::Kind::abandoned)
            noteLocked(error.what());
        throw;
    }
    return connection_;
}

void PulseServerLink::note(const std::string& message) {
    std::lock_guard lock(mutex_);
    noteLocked(message);
}

void PulseServerLink::note(const PulseError& error) {
    if (error.kind() != PulseError::Kind::abandoned)
        note(error.what());
}

// Matches exact text. noted_ keeps every distinct message for the link's life, so each one is
// written at most once.
void PulseServerLink::noteLocked(const std::string& message) {
    if (std::find(noted_.begin(), noted_.end(), message) != noted_.end())
        return;
    noted_.push_back(message);
    writeStderr("PulseAudio backend: " + message + "\n");
}

// Written every time, without the mutex or the record of earlier notes.
void PulseServerLink::tell(const std::string& message) {
    writeStderr("PulseAudio backend: " + message + "\n");
}

}  // namespace norvi::helper::pulse
