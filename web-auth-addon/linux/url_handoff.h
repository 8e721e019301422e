#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

// How the URL handler hands a callback URL to the addon that waits for it: a unix stream
// socket per scheme in a private folder of $XDG_RUNTIME_DIR. The handler writes the URL and
// shuts its side down; the addon answers "taken\n" or "passed\n".
namespace norvi::webauth::handoff {

// The longest URL the addon reads.
constexpr std::size_t maximumUrlBytes = 64 * 1024;

constexpr std::string_view takenAnswer = "taken\n";
constexpr std::string_view passedAnswer = "passed\n";

// $XDG_RUNTIME_DIR/norvi-web-auth, or empty without a usable XDG_RUNTIME_DIR.
std::string socketFolder();
// The socket of `scheme` in socketFolder(), or empty.
std::string socketPath(std::string_view scheme);

// True when `folder` is a directory (not a link) owned by this user that no one else may
// enter, read or write.
bool folderIsPrivate(const std::string& folder);

enum class Outcome {
    // The addon took the URL for its waiting session.
    taken,
    // Nobody of ours waits for the scheme: no private folder, no socket, nobody listening, a
    // listener of another user, or the addon answered that it did not take the URL.
    notTaken,
};

// Hands `url` to the addon waiting for `scheme`.
Outcome handOff(std::string_view scheme, std::string_view url);

// The addon's side: listens on the socket of one scheme from a thread of its own until it goes.
// A connection from a process of another user is closed unread and unanswered.
class Listener {
  public:
    // Called on the listener's thread with each URL that arrives; answers whether it took it.
    using Receiver = std::function<bool(std::string url)>;

    // Listens for `scheme`, making the private folder if needed and replacing a socket nobody
    // listens on any more. Null when the folder is not private, another listener is alive, or
    // the socket cannot be made.
    static std::unique_ptr<Listener> open(std::string_view scheme, Receiver receiver);
    // Stops listening, waits for the thread and removes the socket.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

  private:
    Listener(std::string path, int socket, int wake, Receiver receiver);
    void serve();
    void answer(int connection);

    std::string path_;
    int socket_;
    int wake_;
    Receiver receiver_;
    std::thread thread_;
};

}  // namespace norvi::webauth::handoff
