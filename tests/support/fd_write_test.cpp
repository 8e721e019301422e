// writeAll on the descriptors a parent may hand over: a non-blocking pipe that fills up is
// waited on, a pipe without a reader is a failed write.
#include "support/fd_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace norvi {
namespace {

struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
};

// A pipe of one page, its write end non-blocking when asked.
Pipe smallPipe(bool nonBlocking) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    if (nonBlocking) {
        EXPECT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    }
    return {fds[0], fds[1]};
}

// Waits until the pipe holds as much as it can: the writer has run into a full pipe.
bool waitUntilFull(int readEnd) {
    const int capacity = ::fcntl(readEnd, F_GETPIPE_SZ);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int waiting = 0;
        if (::ioctl(readEnd, FIONREAD, &waiting) == 0 && waiting >= capacity)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>('a' + index % 23);
    return bytes;
}

TEST(FdWrite, AFullNonBlockingPipeIsWaitedOnUntilEverythingIsWritten) {
    for (const bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        const Pipe pipe = smallPipe(nonBlocking);
        const std::string bytes = pattern(256 * 1024);
        std::string received;
        // The reader starts only once the pipe is full, so the writer meets a full pipe.
        std::thread reader([&] {
            ASSERT_TRUE(waitUntilFull(pipe.readEnd));
            char buffer[1000];
            for (ssize_t count; (count = ::read(pipe.readEnd, buffer, sizeof buffer)) > 0;)
                received.append(buffer, static_cast<std::size_t>(count));
        });
        EXPECT_TRUE(writeAll(pipe.writeEnd, bytes)) << std::strerror(errno);
        ::close(pipe.writeEnd);
        reader.join();
        ::close(pipe.readEnd);
        EXPECT_EQ(received.size(), bytes.size());
        EXPECT_TRUE(received == bytes);
    }
}

TEST(FdWrite, APipeWhoseReaderHasGoneIsAFailedWrite) {
    ::signal(SIGPIPE, SIG_IGN);
    for (const bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        // Gone before the write, and gone while the writer waits on a full pipe.
        for (const bool readerGoesWhileFull : {false, true}) {
            const Pipe pipe = smallPipe(nonBlocking);
            std::thread reader([&] {
                if (readerGoesWhileFull) {
                    EXPECT_TRUE(waitUntilFull(pipe.readEnd));
                }
                ::close(pipe.readEnd);
            });
            if (!readerGoesWhileFull)
                reader.join();
            const bool written = writeAll(pipe.writeEnd, pattern(64 * 1024));
            const int error = errno;
            EXPECT_FALSE(written);
            EXPECT_EQ(error, EPIPE);
            if (readerGoesWhileFull)
                reader.join();
            ::close(pipe.writeEnd);
        }
    }
}

}  // namespace
}  // namespace norvi
