/*
 * Carries a callback URL from the handler process to the addon over a unix stream socket per
 * scheme, kept in a private folder under XDG_RUNTIME_DIR. handOff connects, checks that the
 * listener runs as this user, writes the URL, closes its writing side and waits for the answer;
 * anything but takenAnswer counts as notTaken. Listener::open prepares the folder and socket, and
 * the constructor starts a thread whose serve loop takes one connection at a time and lets answer
 * pass the URL to the receiver. The destructor signals the eventfd wake_, which both serve and
 * answer poll, then joins the thread before removing the socket and closing the descriptors.
 */
#include "web-auth-addon/linux/url_handoff.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvi::webauth::handoff {
namespace {

// How long the handler waits for the addon's answer: the addon answers from a thread of its
// own at once, so this only bounds a listener that hangs.
constexpr int answerTimeoutMilliseconds = 10'000;

// Closes its descriptor on every return path; a negative value from a failed socket() is never
// closed.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Resumes after partial sends and EINTR; MSG_NOSIGNAL makes a peer that has gone an error instead
// of a SIGPIPE that would end the process.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::string socketFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset or relative path gives empty, which every caller takes as nowhere to connect or
    // listen.
    if (runtime == nullptr || runtime[0] != '/')
        return {};
    return std::string(runtime) + "/norvi-web-auth";
}

std::string socketPath(std::string_view scheme) {
    const std::string folder = socketFolder();
    if (folder.empty())
        return {};
    std::string path = folder + "/" + std::string(scheme) + ".socket";
    // sun_path must also hold the terminating null, hence >=; the memcpy of size() + 1 in handOff
    // and open relies on this.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return {};
    return path;
}

bool folderIsPrivate(const std::string& folder) {
    struct stat status {};
    // lstat does not follow links, so a symlink fails S_ISDIR even when it points at a private
    // folder.
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

Outcome handOff(std::string_view scheme, std::string_view url) {
    const std::string path = socketPath(scheme);
    if (path.empty() || url.size() > maximumUrlBytes || !folderIsPrivate(socketFolder()))
        return Outcome::notTaken;
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return Outcome::notTaken;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Outcome::notTaken;
    ucred peer{};
    socklen_t length = sizeof peer;
    // SO_PEERCRED reports who bound the listening socket; a listener of another user is sent
    // nothing.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid()) {
        return Outcome::notTaken;
    }
    // Shutting down writing gives the listener end-of-file, which is how it knows the URL is
    // complete.
    if (!writeAll(socket.get(), url) || ::shutdown(socket.get(), SHUT_WR) != 0)
        return Outcome::notTaken;

    std::string answer;
    char buffer[64];
    // Reading stops once the answer is longer than takenAnswer: after "passed\n" (7 bytes, against
    // 6) no more bytes could make it match.
    while (answer.size() <= takenAnswer.size()) {
        pollfd waiting{socket.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, answerTimeoutMilliseconds);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return Outcome::notTaken;
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer == takenAnswer ? Outcome::taken : Outcome::notTaken;
}

std::unique_ptr<Listener> Listener::open(std::string_view scheme, Receiver receiver) {
    const std::string folder = socketFolder();
    const std::string path = socketPath(scheme);
    if (path.empty())
        return nullptr;
    // EEXIST is accepted here because folderIsPrivate then rejects a folder that exists but is not
    // ours or not private.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return nullptr;
    if (!folderIsPrivate(folder))
        return nullptr;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);

    // A socket left by a process that has gone is replaced; a live listener is not.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.get() < 0 || !S_ISSOCK(existing.st_mode))
            return nullptr;
        // A successful connect means a live listener, and any error but ECONNREFUSED also leaves
        // the path alone; only a refusal lets it be unlinked.
        if (::connect(probe.get(), generic, sizeof address) == 0 || errno != ECONNREFUSED)
            return nullptr;
        ::unlink(path.c_str());
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return nullptr;
    if (::bind(socket, generic, sizeof address) != 0) {
        ::close(socket);
        return nullptr;
    }
    // On failure the bound path is unlinked, so a later open does not find a leftover socket.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(socket, 8) != 0) {
        ::unlink(path.c_str());
        ::close(socket);
        return nullptr;
    }
    // The counter starts at 0, so wake_ turns readable only after the destructor writes to it.
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        ::unlink(path.c_str());
        ::close(socket);
        return nullptr;
    }
    return std::unique_ptr<Listener>(new Listener(path, socket, wake, std::move(receiver)));
}

Listener::Listener(std::string path, int socket, int wake, Receiver receiver)
    : path_(std::move(path)), socket_(socket), wake_(wake), receiver_(std::move(receiver)) {
    thread_ = std::thread([this] { serve(); });
}

Listener::~Listener() {
    const std::uint64_t one = 1;
    // wake_ is signalled and the thread joined before the unlink and closes, so the thread never
    // polls a closed descriptor.
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::unlink(path_.c_str());
    ::close(socket_);
    ::close(wake_);
}

void Listener::serve() {
    for (;;) {
        pollfd waiting[2] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The stop request is checked before accepting, so it wins even when a connection waits
        // too.
        if (waiting[0].revents != 0)
            return;
        const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Connections are handled one after another on this thread; a slow handler holds up the
        // next for up to the timeout per wait.
        answer(connection);
        ::close(connection);
    }
}

void Listener::answer(int connection) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid()) {
        // The handler then reads end-of-file with an empty answer and reports notTaken.
        return;
    }
    std::string url;
    char buffer[4096];
    for (;;) {
        // The stop request ends a read that a hung handler would hold.
        pollfd waiting[2] = {{wake_, POLLIN, 0}, {connection, POLLIN, 0}};
        const int ready = ::poll(waiting, 2, answerTimeoutMilliseconds);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        if (waiting[0].revents != 0)
            return;
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return;
        if (got == 0)
            break;
        url.append(buffer, static_cast<std::size_t>(got));
        // An oversized URL is dropped unanswered; handOff refuses such URLs before connecting.
        if (url.size() > maximumUrlBytes)
            return;
    }
    // An empty URL never reaches the receiver and gets passedAnswer.
    const bool taken = !url.empty() && receiver_(std::move(url));
    writeAll(connection, taken ? takenAnswer : passedAnswer);
}

}  // namespace norvi::webauth::handoff
