#include "web-auth-addon/linux/url_handoff.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvi::webauth::handoff {
namespace {

// How long the handler waits for the addon's answer: the addon answers from a thread of its
// own at once, so this only bounds a listener that hangs.
constexpr int answerTimeoutMilliseconds = 10'000;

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
    if (runtime == nullptr || runtime[0] != '/')
        return {};
    return std::string(runtime) + "/norvi-web-auth";
}

std::string socketPath(std::string_view scheme) {
    const std::string folder = socketFolder();
    if (folder.empty())
        return {};
    std::string path = folder + "/" + std::string(scheme) + ".socket";
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return {};
    return path;
}

bool folderIsPrivate(const std::string& folder) {
    struct stat status {};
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
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid()) {
        return Outcome::notTaken;
    }
    if (!writeAll(socket.get(), url) || ::shutdown(socket.get(), SHUT_WR) != 0)
        return Outcome::notTaken;

    std::string answer;
    char buffer[64];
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

}  // namespace norvi::webauth::handoff
