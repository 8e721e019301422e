/*
 * Tests makeInputStream, which reads raw 16-bit PCM from a file descriptor on a reader thread of
 * its own. The reader cuts the bytes into blocks of 3200 bytes (1600 frames) and converts each
 * block through the given AudioConversion into the target format. It queues the results for next()
 * and calls the end callback once, on that thread, when the input ends. readThroughPipe feeds a
 * pipe from a writer thread and drains the stream only after the end callback, so every result
 * must already be queued by then. Other tests cover failures during setup, blocks dropped on a
 * failed buffer or conversion, a full stream holding back the pipe's writer, closing the stream,
 * and the name of the reader thread.
 */
#include "apple-engine/pcm_input_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apple-engine/helper_error.h"
#include "apple-engine/platform/audio_conversion_simulated.h"
#include "support/fd_write.h"

namespace norvi::engine {
namespace {

// int16At16k matches the raw input, so its samples pass through unchanged. The float and 48 kHz
// targets make the conversion change the sample type and the rate.
const AudioFormat int16At16k{CommonFormat::pcmFormatInt16, 16000, 1, true};
const AudioFormat float32At16k{CommonFormat::pcmFormatFloat32, 16000, 1, true};
const AudioFormat float32At48k{CommonFormat::pcmFormatFloat32, 48000, 1, true};

// A fixed non-zero pattern (byte i is the low byte of i * 7 + 3, so 3, 10, 17, ...) makes a lost,
// shifted or reordered byte show up in a comparison.
std::string pcmBytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t index = 0; index < count; ++index)
        bytes[index] = static_cast<char>(index * 7 + 3);
    return bytes;
}

// Counts every end callback. Only the first call sets the promise, because a second set_value
// would throw.
struct EndSeen {
    std::atomic<int> calls{0};
    std::promise<std::thread::id> thread;
};

// Everything readThroughPipe saw: the buffers in order, the number of end callbacks and the thread
// of the first one.
struct Reading {
    std::vector<std::shared_ptr<const PcmBuffer>> items;
    int endCalls = 0;
    std::thread::id endThread;
};

// Writes `bytes` into a pipe in pieces of `piece` bytes, closes it, and reads the stream made
// from the other end: first waits for onEnd, so every item must already be in the stream.
// The reader's end is non-blocking when asked, as a parent may hand it over.
Reading readThroughPipe(
    const std::string& bytes, const AudioFormat& target, std::size_t piece = 65536,
    std::shared_ptr<AudioConversion> conversion = makeSimulatedAudioConversion(),
    bool nonBlocking = false) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    if (nonBlocking) {
        // O_NONBLOCK on the read end makes an empty pipe give EAGAIN instead of waiting, which the
        // stream must not take as the end of input.
        EXPECT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    }
    auto end = std::make_shared<EndSeen>();
    auto stream = makeInputStream(
        conversion, target,
        [end] {
            if (end->calls++ == 0)
                end->thread.set_value(std::this_thread::get_id());
        },
        fds[0]);
    std::thread writer([&] {
        for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
            const std::string part = bytes.substr(offset, piece);
            EXPECT_EQ(::write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
            // With small pieces, the pause lets the reader see the pipe empty between writes, so
            // blocks are put together from several short reads.
            if (piece < 65536)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fds[1]);
    });
    Reading reading;
    // Waiting for the end callback before calling next() proves the end is reported only after
    // every block is queued.
    reading.endThread = end->thread.get_future().get();
    writer.join();
    // next() gives nothing once the queue is drained after the end.
    while (auto item = stream->next())
        reading.items.push_back(item->buffer);
    reading.endCalls = end->calls.load();
    ::close(fds[0]);
    return reading;
}

std::vector<std::uint32_t> frameLengths(const Reading& reading) {
    std::vector<std::uint32_t> lengths;
    for (const auto& item : reading.items)
        lengths.push_back(item->frameLength());
    return lengths;
}

// 3200 bytes make one block of 1600 frames. A trailing part block becomes a short item: 1001 extra
// bytes give 500 frames, and the odd byte is dropped. 3201 bytes give one block, because a single
// byte holds no whole frame. The 48 kHz lengths record what the simulated conversion yields: 4798
// frames for the first block and 4800 after it.
TEST(PcmInputStream, BlocksBecomeItemsUntilTheEndOfInput) {
    const struct {
        std::size_t bytes;
        AudioFormat target;
        std::size_t piece;
        std::vector<std::uint32_t> frames;
    } cases[] = {
        {0, int16At16k, 65536, {}},
        {6400, int16At16k, 65536, {1600, 1600}},
        {6400, float32At16k, 65536, {1600, 1600}},
        {3201, int16At16k, 65536, {1600}},
        {3200 + 1001, int16At16k, 65536, {1600, 500}},
        {6400, int16At16k, 100, {1600, 1600}},
        {9600, float32At48k, 65536, {4798, 4800, 4800}},
    };
    for (const auto& [bytes, target, piece, frames] : cases) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes in pieces of " + std::to_string(piece));
        const Reading reading = readThroughPipe(pcmBytes(bytes), target, piece);
        EXPECT_EQ(frameLengths(reading), frames);
        EXPECT_EQ(reading.endCalls, 1);
        // The end callback runs on the reader thread, never on the thread that made the stream.
        EXPECT_NE(reading.endThread, std::this_thread::get_id());
        for (const auto& item : reading.items)
            EXPECT_EQ(item->format(), target);
    }
}

// 7401 bytes arrive in 100-byte pieces. Joining the int16 samples (2 bytes per frame) must give
// back exactly the first 7400 bytes, in order, with the odd last byte dropped.
TEST(PcmInputStream, SamplesArriveUnchangedForTheInputFormat) {
    const std::string bytes = pcmBytes(6400 + 1001);
    const Reading reading = readThroughPipe(bytes, int16At16k, 100);
    std::string received;
    for (const auto& item : reading.items) {
        received.append(reinterpret_cast<const char*>(item->int16ChannelData()),
                        item->frameLength() * 2);
    }
    EXPECT_EQ(received, bytes.substr(0, 6400 + 1000));
}

// An empty non-blocking pipe between two pieces must not end the stream. The same three items as
// with a blocking pipe are expected, and the callback runs once.
TEST(PcmInputStream, ANonBlockingInputEndsOnlyAtItsEndNotWhereItPauses) {
    const std::string bytes = pcmBytes(6400 + 1001);
    // Between two pieces the pipe is empty, and each read finds nothing there for a moment.
    const Reading reading =
        readThroughPipe(bytes, int16At16k, 100, makeSimulatedAudioConversion(), true);
    EXPECT_EQ(frameLengths(reading), (std::vector<std::uint32_t>{1600, 1600, 500}));
    EXPECT_EQ(reading.endCalls, 1);
}

// The capacity is frames * rate / 16000, truncated, plus 16. For example 1600 * 48000 / 16000 =
// 4800 gives 4816, 500 * 44100 / 16000 = 1378.125 gives 1394, and 0 frames give 16.
TEST(PcmInputStream, OutputCapacityIsTheScaledFrameCountPlusSixteen) {
    EXPECT_EQ(outputFrameCapacity(48000, 1600), 4816u);
    EXPECT_EQ(outputFrameCapacity(16000, 1600), 1616u);
    EXPECT_EQ(outputFrameCapacity(44100, 500), 1394u);  // 1378.125 truncated
    EXPECT_EQ(outputFrameCapacity(16000, 0), 16u);
    // 3200 bytes are one block, and its converted buffer must have been made with the 4816-frame
    // capacity.
    const Reading reading = readThroughPipe(pcmBytes(3200), float32At48k);
    ASSERT_EQ(reading.items.size(), 1u);
    EXPECT_EQ(reading.items[0]->frameCapacity(), 4816u);
}

// A failure to make the input format or the converter is thrown as a HelperError from
// makeInputStream itself. This happens before any byte leaves the pipe and before the end callback
// could run.
TEST(PcmInputStream, MissingFormatOrConverterFailsBeforeReading) {
    const struct {
        SimulatedAudioConversionOptions options;
        std::string message;
    } cases[] = {
        {{.inputFormatFails = true}, "Could not create the input audio format."},
        {{.converterFails = true}, "Could not convert audio to the speech model format."},
    };
    for (const auto& [options, message] : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], "abcd", 4), 4);
        bool ended = false;
        try {
            makeInputStream(
                makeSimulatedAudioConversion(options), int16At16k, [&] { ended = true; }, fds[0]);
            ADD_FAILURE() << "no failure";
        } catch (const HelperError& error) {
            EXPECT_EQ(error.description(), message);
        }
        char left[8];
        // All four bytes written earlier are still in the pipe.
        EXPECT_EQ(::read(fds[0], left, sizeof left), 4);  // nothing was read
        EXPECT_FALSE(ended);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// Fails the buffers and conversions it is told to, and otherwise does what the simulation does.
class FlakyConversion final : public AudioConversion {
  public:
    // Zero-based indexes of makeBuffer calls that return null, counted over every call this object
    // gets.
    std::set<int> failingBuffers;
    // Zero-based indexes of convert calls that fail with the message "broken", counted over every
    // converter this object makes.
    std::set<int> failingConversions;

    std::optional<AudioFormat> makeFormat(CommonFormat common, double rate, std::uint32_t channels,
                                          bool interleaved) override {
        return inner_->makeFormat(common, rate, channels, interleaved);
    }
    std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format,
                                          std::uint32_t capacity) override {
        // The counter advances on every call, including the failing ones, so the indexes keep
        // matching the order of the calls.
        return failingBuffers.contains(buffers_++) ? nullptr : inner_->makeBuffer(format, capacity);
    }
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from,
                                                  const AudioFormat& to) override {
        class Converter final : public AudioConverter {
          public:
            Converter(FlakyConversion& owner, std::unique_ptr<AudioConverter> inner)
                : owner_(owner), inner_(std::move(inner)) {}
            std::optional<std::string> convert(PcmBuffer& output,
                                               const ConverterInputBlock& block) override {
                // The converter counts on its owner, so one index sequence covers every converter
                // made, and the FlakyConversion must outlive them.
                if (owner_.failingConversions.contains(owner_.conversions_++))
                    return "broken";
                return inner_->convert(output, block);
            }

          private:
            FlakyConversion& owner_;
            std::unique_ptr<AudioConverter> inner_;
        };
        return std::make_unique<Converter>(*this, inner_->makeConverter(from, to));
    }

  private:
    std::shared_ptr<AudioConversion> inner_ = makeSimulatedAudioConversion();
    int buffers_ = 0;
    int conversions_ = 0;
};

TEST(PcmInputStream, BlocksWhoseBuffersOrConversionFailAreDroppedSilently) {
    auto flaky = std::make_shared<FlakyConversion>();
    // Buffers come in pairs per block: 0/1 for block 0, 2/3 for block 1, ...
    flaky->failingBuffers = {2, 5};   // block 1's input, block 2's output
    flaky->failingConversions = {2};  // block 3 (blocks 1 and 2 never reach a conversion)
    const std::string bytes = pcmBytes(3200 * 5);
    const Reading reading = readThroughPipe(bytes, int16At16k, 65536, flaky);
    // Only blocks 0 and 4 survive. The first sample of the second item is read little-endian from
    // the first two bytes of block 4, which shows the dropped blocks shifted nothing after them.
    // The end is still reported once.
    ASSERT_EQ(frameLengths(reading), (std::vector<std::uint32_t>{1600, 1600}));
    EXPECT_EQ(reading.items[1]->int16ChannelData()[0],
              static_cast<std::int16_t>((static_cast<unsigned char>(bytes[3200 * 4]) |
                                         static_cast<unsigned char>(bytes[3200 * 4 + 1]) << 8)));
    EXPECT_EQ(reading.endCalls, 1);
}

// A minute of audio written at once into a pipe whose stream nobody reads yet: far more than
// the stream and the pipe hold together.
struct HeldBackWriter {
    int fds[2] = {-1, -1};
    // 60 s at 16 kHz with 2 bytes per sample is 1,920,000 bytes, exactly 600 blocks of 3200 bytes.
    std::string bytes = pcmBytes(60 * 32000);
    std::shared_ptr<AnalyzerInputStream> stream;
    std::atomic<bool> written{false};
    std::thread writer;

    std::promise<void> readerEnded;

    HeldBackWriter() {
        EXPECT_EQ(::pipe(fds), 0);
        stream = makeInputStream(
            makeSimulatedAudioConversion(), int16At16k, [this] { readerEnded.set_value(); },
            fds[0]);
        // writeAll stays in write until the pipe accepts every byte, so written turns true only
        // when the reader has taken in all but what the pipe still holds.
        writer = std::thread([this] {
            EXPECT_TRUE(writeAll(fds[1], bytes));
            written = true;
            ::close(fds[1]);
        });
    }
    // The read end is closed only after the end callback, so the descriptor is never closed while
    // the reader thread is still using it.
    ~HeldBackWriter() {
        if (writer.joinable())
            writer.join();
        // The reader reads on to the end of the input, dropping it once the stream is closed.
        readerEnded.get_future().wait();
        ::close(fds[0]);
    }

    // Until the writer is through, or the stream is full and so is the pipe behind it.
    void waitForWriterOrFullPipe() {
        // F_GETPIPE_SZ gives the pipe's capacity in bytes, and FIONREAD below gives the bytes
        // waiting in it.
        const int pipeBytes = ::fcntl(fds[0], F_GETPIPE_SZ);
        // At most 60000 tries of about 1 ms, roughly a minute, before the wait gives up.
        for (int attempt = 0; attempt < 60000 && !written; ++attempt) {
            int queued = 0;
            ::ioctl(fds[0], FIONREAD, &queued);
            // The pipe counts as full when it is within 4096 bytes of its capacity, so a writer
            // that stops just short of the size still counts.
            if (stream->buffered() == AnalyzerInputStream::defaultCapacity &&
                queued >= pipeBytes - 4096) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// A full stream and a full pipe must leave the writer unfinished. Draining the stream must then
// let the writer go on, and every byte of the minute must arrive in order.
TEST(PcmInputStream, AFullStreamHoldsTheWriterBackAndLosesNothing) {
    HeldBackWriter input;
    input.waitForWriterOrFullPipe();
    EXPECT_FALSE(input.written);
    EXPECT_EQ(input.stream->buffered(), AnalyzerInputStream::defaultCapacity);
    std::string received;
    while (auto item = input.stream->next()) {
        received.append(reinterpret_cast<const char*>(item->buffer->int16ChannelData()),
                        item->buffer->frameLength() * 2);
    }
    input.writer.join();
    // Comparing with == prints only the two sizes on a failure, instead of both megabyte strings.
    EXPECT_TRUE(received == input.bytes) << received.size() << " of " << input.bytes.size();
}

// After close() the reader takes the rest of the input without queueing it, so the writer
// finishes. next() then gives nothing, even though items were queued before the close.
TEST(PcmInputStream, AClosedStreamNoLongerHoldsTheWriterBack) {
    HeldBackWriter input;
    input.waitForWriterOrFullPipe();
    input.stream->close();
    input.writer.join();
    EXPECT_TRUE(input.written);
    EXPECT_FALSE(input.stream->next());
}

TEST(PcmInputStream, TheReaderThreadIsNamed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::promise<void> ended;
    auto stream = makeInputStream(
        makeSimulatedAudioConversion(), int16At16k, [&] { ended.set_value(); }, fds[0]);
    bool found = false;
    // The reader may not have named itself yet, so the scan is retried up to 200 times, 5 ms
    // apart.
    for (int attempt = 0; attempt < 200 && !found; ++attempt) {
        DIR* tasks = ::opendir("/proc/self/task");
        while (dirent* entry = ::readdir(tasks)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            found = found || name == "norvi-apple-eng";
        }
        ::closedir(tasks);
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(found);
    ::close(fds[1]);
    ended.get_future().get();
    ::close(fds[0]);
}

}  // namespace
}  // namespace norvi::engine
