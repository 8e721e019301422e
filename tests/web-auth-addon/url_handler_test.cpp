// norvi-url-handler, run as the desktop runs it, with private XDG folders and HOME: a URL goes
// to the listener of its scheme when that takes it, else to the handler registered before ours.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process_runner.h"
#include "web-auth-addon/linux/desktop_entries.h"
#include "web-auth-addon/linux/url_handoff.h"

namespace norvi::webauth {
namespace {

using norvi::testing::builtProgram;
using norvi::testing::ProcessOptions;
using norvi::testing::ProcessResult;
using norvi::testing::readFile;
using norvi::testing::runProcess;
using norvi::testing::TemporaryDirectory;

// An Exec value and the argument list expected from it, or nullopt where the value must be
// refused.
struct ExecCase {
    std::string exec;
    std::optional<std::vector<std::string>> command;
};

TEST(DesktopEntryExec, SplitsQuotesAndPlacesTheUrl) {
    const std::string url = "myapp://cb?code=1&x=%41";
    // Traces: "%f" and "%U" place the URL like "%u"; with no field code the URL is appended last;
    // "%c", "%i" and "%k" expand to nothing, so "--name=%c" leaves "--name=" and the bare "%i" and
    // "%k" disappear; "%%" is one percent sign; an unbalanced quote, an empty value and a value
    // that is only a field code are refused.
    const ExecCase cases[] = {
        {"app %u", std::vector<std::string>{"app", url}},
        {"app %U --flag", std::vector<std::string>{"app", url, "--flag"}},
        {"app %f", std::vector<std::string>{"app", url}},
        {"app", std::vector<std::string>{"app", url}},
        {"app --name=%c %i %k %u", std::vector<std::string>{"app", "--name=", url}},
        {"app 100%% %u", std::vector<std::string>{"app", "100%", url}},
        {"app --url=%u --x", std::vector<std::string>{"app", "--url=" + url, "--x"}},
        {R"("/opt/my app/run" "a \"b\" \$c \\d" %u)",
         std::vector<std::string>{"/opt/my app/run", R"(a "b" $c \d)", url}},
        // A field code inside quotes is text, not a field code.
        {R"(app "%u")", std::vector<std::string>{"app", "%u", url}},
        {"  app\t %u  ", std::vector<std::string>{"app", url}},
        {R"(app "unbalanced %u)", std::nullopt},
        {"", std::nullopt},
        {"%u", std::nullopt},
    };
    // The optionals are compared whole, so a refusal must be nullopt, not an empty list.
    for (const ExecCase& c : cases)
        EXPECT_EQ(linux_desktop::execCommand(c.exec, url), c.command) << c.exec;
}

TEST(DesktopEntryValue, ReadsOnlyTheDesktopEntryGroup) {
    // Exec appears in a group before and after [Desktop Entry]; only the one inside that group
    // counts. Spaces around "=" are trimmed, "\s" becomes a space and the trailing carriage return
    // is dropped.
    const std::string text =
        "# comment\n[Desktop Action x]\nExec=wrong\n[Desktop Entry]\nName=A\n"
        "Exec = run\\sme %u\r\n[Other]\nExec=also wrong\n";
    EXPECT_EQ(linux_desktop::desktopEntryValue(text, "Exec"), "run me %u");
    EXPECT_EQ(linux_desktop::desktopEntryValue(text, "Name"), "A");
    EXPECT_EQ(linux_desktop::desktopEntryValue(text, "Icon"), std::nullopt);
    // A key before any group header belongs to no group and is not found.
    EXPECT_EQ(linux_desktop::desktopEntryValue("Exec=x\n", "Exec"), std::nullopt);
}

// A user's desktop: private XDG folders and HOME, nothing of the system's applications.
class Desktop {
  public:
    // All five folders live under one temporary root; the runtime folder is made owner-only, as
    // XDG_RUNTIME_DIR must be.
    Desktop() {
        for (const char* folder : {"home", "data/applications", "config", "runtime", "system"})
            std::filesystem::create_directories(root_.path() + "/" + folder);
        ::chmod(runtime().c_str(), 0700);
    }
    std::string path(const std::string& name) const { return root_.path() + "/" + name; }
    std::string runtime() const { return path("runtime"); }
    // XDG_DATA_DIRS names only the empty "system" folder, so no application of the host machine is
    // found. The map is passed to child processes and, through Registration, set in this process.
    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"HOME", path("home")},
                {"XDG_DATA_HOME", path("data")},
                {"XDG_CONFIG_HOME", path("config")},
                {"XDG_RUNTIME_DIR", runtime()},
                {"XDG_DATA_DIRS", path("system")}};
    }
    // A desktop entry whose command writes its arguments, a line each, to `recordName`; made the
    // handler remembered as default before ours for `scheme`.
    void installPreviousHandler(const std::string& scheme, const std::string& id,
                                const std::string& recordName) const {
        // The script overwrites the record file with its arguments, one per line, so
        // "--opened\n<url>\n" in it proves the URL arrived once through the entry's Exec with %u.
        const std::string script =
            root_.writeFile(id + ".sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                            path(recordName) + "'\n");
        ::chmod(script.c_str(), 0755);
        // The entry quotes the script's path in Exec and claims the scheme through MimeType.
        root_.writeFile("data/applications/" + id,
                        "[Desktop Entry]\nType=Application\nName=Previous\nExec=\"" + script +
                            "\" --opened %u\nMimeType=x-scheme-handler/" + scheme + ";\n");
        std::filesystem::create_directories(path("config/norvi/url-handlers"));
        // The per-scheme ".previous" file holds the remembered entry id followed by a line feed.
        root_.writeFile("config/norvi/url-handlers/" + scheme + ".previous", id + "\n");
    }
    // With a prefix, its first element becomes the program and the rest come before the handler's
    // path; for example {"/usr/bin/setpriv", "--reuid=65534"} runs setpriv --reuid=65534 <handler>
    // myapp <url>.
    ProcessResult runHandler(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& prefix = {}) const {
        ProcessOptions options;
        options.environment = environment();
        std::string program = builtProgram("norvi-url-handler");
        if (!prefix.empty()) {
            options.arguments.assign(prefix.begin() + 1, prefix.end());
            options.arguments.push_back(program);
            program = prefix.front();
        }
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        return runProcess(program, options);
    }

  private:
    // Owns every folder of the desktop; all of it goes when the Desktop does.
    TemporaryDirectory root_;
};

// A stand-in for the addon's listener: takes connections until stopped, answering each with
// `answer`, and keeps the URLs it read.
class Listener {
  public:
    // The folder gets folderMode before the socket is bound, so a test can offer a folder others
    // may enter or read.
    Listener(const std::string& folder, const std::string& scheme, std::string_view answer,
             mode_t folderMode = 0700)
        : answer_(answer) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), folderMode);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = folder + "/" + scheme + ".socket";
        // The socket is folder/scheme.socket; strncpy leaves the last byte of sun_path as the
        // terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0) {
            throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
        }
        // The accepting thread starts only once the socket listens, so a handler run right after
        // construction can connect.
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener() { stop(); }
    // Wakes the accepting thread and waits for it: what it read is complete afterwards.
    std::vector<std::string> stop() {
        // joinable() is false after the first join, so an explicit stop and the destructor's stop
        // close the socket once; later calls return the same list.
        if (thread_.joinable()) {
            ::shutdown(fd_, SHUT_RDWR);
            // Shutting the listening socket makes the blocked accept4 fail, which ends serve;
            // after the join urls_ can be read without a lock.
            thread_.join();
            ::close(fd_);
        }
        return urls_;
    }

  private:
    void serve() {
        for (;;) {
            // A failure other than EINTR, including the one the shutdown in stop causes, ends the
            // loop.
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            std::string url;
            char buffer[4096];
            ssize_t got = 0;
            // The URL is everything the peer sent before shutting its write side, with no framing;
            // the answer goes out only after that. MSG_NOSIGNAL keeps a peer that already left
            // from raising SIGPIPE in the test process.
            while ((got = ::recv(connection, buffer, sizeof buffer, 0)) > 0)
                url.append(buffer, static_cast<std::size_t>(got));
            urls_.push_back(url);
            ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    std::string answer_;
    int fd_ = -1;
    std::thread thread_;
    std::vector<std::string> urls_;
};

// The query holds "&" and an escaped space, so the URL must travel unchanged as one argument.
const std::string callback = "myapp://cb?code=abc&state=x%20y";

// With a listener that takes the URL, the handler exits 0, the listener read the URL once and the
// previous handler never ran, its record file absent.
TEST(UrlHandler, HandsTheUrlToTheListenerThatTakesIt) {
    Desktop desktop;
    desktop.installPreviousHandler("myapp", "previous.desktop", "passed-on");
    Listener listener(desktop.runtime() + "/norvi-web-auth", "myapp", handoff::takenAnswer);
    const ProcessResult result = desktop.runHandler({"myapp", callback});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(listener.stop(), std::vector<std::string>{callback});
    EXPECT_FALSE(std::filesystem::exists(desktop.path("passed-on")));
}

// Every case must end at the previous handler; a listener that is present must have read the URL
// urlsTheListenerReads times.
TEST(UrlHandler, PassesTheUrlOnWhenNoSessionTakesIt) {
    struct Case {
        std::string name;
        std::optional<std::string_view> listenerAnswer;  // none: no listener at all
        mode_t folderMode = 0700;
        std::string scheme = "myapp";
        std::string url = callback;
        std::size_t urlsTheListenerReads = 0;
    };
    // Zero reads where the handler must not connect at all (a folder others may reach, another
    // scheme); one read where it connects but the answer differs from handoff::takenAnswer. With
    // the scheme spelled MyApp and no listener, the URL still reaches the handler remembered for
    // myapp.
    const Case cases[] = {
        {"no listener", std::nullopt},
        {"the listener does not take it", handoff::passedAnswer, 0700, "myapp", callback, 1},
        {"an answer that is not the taken one", "taken", 0700, "myapp", callback, 1},
        {"a folder others may enter", handoff::takenAnswer, 0711},
        {"a folder others may read", handoff::takenAnswer, 0750},
        // The handler's scheme names the socket; a URL of another scheme never goes there.
        {"a URL of another scheme", handoff::takenAnswer, 0700, "myapp", "other://cb?code=1"},
        {"a URL whose scheme only starts the same", handoff::takenAnswer, 0700, "myapp",
         "myappx://cb"},
        {"the scheme in other case", std::nullopt, 0700, "MyApp", callback},
    };
    // A fresh Desktop per case keeps record files and sockets from carrying over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        desktop.installPreviousHandler("myapp", "previous.desktop", "passed-on");
        std::optional<Listener> listener;
        if (c.listenerAnswer) {
            listener.emplace(desktop.runtime() + "/norvi-web-auth", "myapp", *c.listenerAnswer,
                             c.folderMode);
        }
        const ProcessResult result = desktop.runHandler({c.scheme, c.url});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        // The previous handler receives the URL even when a listener read it first and did not
        // take it.
        EXPECT_EQ(readFile(desktop.path("passed-on")), "--opened\n" + c.url + "\n");
        if (listener) {
            // stop joins the accepting thread, so the count is final.
            EXPECT_EQ(listener->stop().size(), c.urlsTheListenerReads);
        }
    }
}

// The id "vendor-app.desktop" must resolve to system/applications/vendor/app.desktop: a subfolder
// joins the file name with a dash, as desktop entry ids are formed.
TEST(UrlHandler, FindsTheHandlerInTheSystemsApplicationsAndVendorFolders) {
    Desktop desktop;
    desktop.installPreviousHandler("myapp", "vendor-app.desktop", "passed-on");
    // Moved from the user's applications to a vendor folder of the system's.
    std::filesystem::create_directories(desktop.path("system/applications/vendor"));
    std::filesystem::rename(desktop.path("data/applications/vendor-app.desktop"),
                            desktop.path("system/applications/vendor/app.desktop"));
    const ProcessResult result = desktop.runHandler({"myapp", callback});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(readFile(desktop.path("passed-on")), "--opened\n" + callback + "\n");
}

TEST(UrlHandler, SaysSoWhenThereIsNowhereToPassTheUrl) {
    struct Case {
        std::string name;
        std::string previousFile;  // empty: none written
        std::string message;
    };
    // Exit status 1 with the message on standard error: nothing remembered; only our own entry
    // remembered, which is never passed to; a remembered id not installed; and an id with "../",
    // which is not followed as a path.
    const Case cases[] = {
        {"nothing remembered", "", "no other handler was registered for myapp: URLs"},
        {"only ours remembered", "norvi-url-handler-myapp.desktop\n",
         "no other handler was registered for myapp: URLs"},
        {"a handler no longer installed", "gone.desktop\n", "gone.desktop, is not installed"},
        {"a path instead of an id", "../../x.desktop\n", "is not installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        if (!c.previousFile.empty()) {
            std::filesystem::create_directories(desktop.path("config/norvi/url-handlers"));
            std::ofstream(desktop.path("config/norvi/url-handlers/myapp.previous")) << c.previousFile;
        }
        const ProcessResult result = desktop.runHandler({"myapp", callback});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
    }
}

TEST(UrlHandler, RefusesABadCommandLine) {
    Desktop desktop;
    // What is not a URL never reaches the previous handler either (an option, a line break).
    desktop.installPreviousHandler("myapp", "previous.desktop", "previous.log");
    // Cases: no arguments, a scheme without URL, an extra argument, a scheme starting with a
    // digit, an option in place of the URL, a URL with a line feed and an empty URL.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"myapp"}, {"myapp", callback, "extra"}, {"1bad", callback},
          {"myapp", "--version"}, {"myapp", "myapp://cb\n--flag"}, {"myapp", ""}}) {
        const ProcessResult result = desktop.runHandler(arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find("norvi-url-handler: "), std::string::npos);
        // Refusal happens before anything is passed on, so the previous handler's record file
        // never appears.
        EXPECT_FALSE(std::filesystem::exists(desktop.path("previous.log")));
    }
}

// Run by another user, the handler cannot reach this user's socket: its URL never arrives.
TEST(UrlHandler, AnotherUsersHandlerReachesNoSession) {
    // Only root can change the user through setpriv.
    if (::geteuid() != 0)
        GTEST_SKIP() << "running the handler as another user needs root";
    Desktop desktop;
    Listener listener(desktop.runtime() + "/norvi-web-auth", "myapp", handoff::takenAnswer);
    ::chmod(desktop.path("").c_str(), 0755);
    ::chmod(desktop.runtime().c_str(), 0755);
    // The root and runtime folders are opened to others, but the listener's folder stays 0700, so
    // the other user cannot connect; with no previous handler installed the URL has nowhere to go
    // and the status is 1.
    const ProcessResult result = desktop.runHandler(
        {"myapp", callback}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(result.exitStatus, 1) << result.standardError;
    EXPECT_EQ(listener.stop(), std::vector<std::string>{});
}

// Registration in this process, with the desktop's variables set for its duration.
class Registration {
  public:
    // The environment is process-wide, so code called in this process, such as registerHandler and
    // Listener::open, sees the private folders. Each old value, or its absence, is saved first;
    // every value in environment() is set, so dereferencing it holds.
    explicit Registration(const Desktop& desktop) {
        for (const auto& [name, value] : desktop.environment()) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value->c_str(), 1);
        }
    }
    // Restores each saved variable or unsets one that was absent, including any the test changed
    // after construction.
    ~Registration() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The addon's listener with the real handler program on the other end.
TEST(HandoffListener, TakesUrlsOfItsUserAndAnswersWhatTheReceiverSays) {
    Desktop desktop;
    desktop.installPreviousHandler("myapp", "previous.desktop", "passed-on");
    Registration registration(desktop);
    std::mutex mutex;
    std::vector<std::string> received;
    bool take = true;
    // The receiver's result chooses the answer: true takes the URL, false makes the handler pass
    // it on. received and take are shared with the receiver, so both sides touch them under mutex.
    auto listener = handoff::Listener::open("myapp", [&](std::string url) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(url));
        return take;
    });
    ASSERT_TRUE(listener);
    struct stat status {};
    ASSERT_EQ(::stat(handoff::socketPath("myapp").c_str(), &status), 0);
    // The socket is made owner-only.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // While one listener is live, a second open for the same scheme returns null.
    EXPECT_EQ(handoff::Listener::open("myapp", [](std::string) { return true; }), nullptr)
        << "a second listener for a live one";

    ProcessResult result = desktop.runHandler({"myapp", callback});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_FALSE(std::filesystem::exists(desktop.path("passed-on")));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, std::vector<std::string>{callback});
        // From here the receiver refuses, so the next URL must reach the previous handler.
        take = false;
    }
    result = desktop.runHandler({"myapp", "myapp://late"});
    EXPECT_EQ(readFile(desktop.path("passed-on")), "--opened\nmyapp://late\n");

    // Destroying the listener removes its socket file.
    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(handoff::socketPath("myapp")));
    // A socket left behind by a listener that has gone is replaced.
    {
        // Binding then closing leaves a socket file with nobody listening; open must replace it
        // rather than fail.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, handoff::socketPath("myapp").c_str(),
                     sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    EXPECT_TRUE(handoff::Listener::open("myapp", [](std::string) { return true; }));
}

TEST(HandoffListener, RefusesAFolderOthersMayReach) {
    Desktop desktop;
    Registration registration(desktop);
    std::filesystem::create_directories(desktop.runtime() + "/norvi-web-auth");
    ::chmod((desktop.runtime() + "/norvi-web-auth").c_str(), 0755);
    // A socket folder others may enter or read makes open refuse.
    EXPECT_EQ(handoff::Listener::open("myapp", [](std::string) { return true; }), nullptr);
}

// A process of another user that reaches the socket (the folder and socket opened to it here)
// is closed on, its URL unread and unanswered.
TEST(HandoffListener, ClosesOnAnotherUsersProcess) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "connecting as another user needs root";
    Desktop desktop;
    Registration registration(desktop);
    bool called = false;
    // The assignment's value is returned, so a call would take the URL and record that it
    // happened.
    auto listener = handoff::Listener::open("myapp", [&](std::string) { return called = true; });
    ASSERT_TRUE(listener);
    // Folders become 0755 and the socket 0666, so only the listener's own check of the peer keeps
    // the other user out.
    for (const std::string& path : {desktop.path(""), desktop.runtime(),
                                    desktop.runtime() + "/norvi-web-auth",
                                    handoff::socketPath("myapp")}) {
        ::chmod(path.c_str(), path == handoff::socketPath("myapp") ? 0666 : 0755);
    }
    ProcessOptions options;
    // The script connects, tries to send and shut its write side, then reads at most 64 bytes and
    // prints their repr; "b''" means no answer arrived, and either error is swallowed so the
    // status stays 0.
    options.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                         "import socket,sys\n"
                         "s=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                         // The listener may close before the URL is written: a broken
                         // pipe or a reset is the same refusal.
                         "try:\n s.sendall(b'myapp://cb?code=stolen')\n s.shutdown(socket.SHUT_WR)\n"
                         "except OSError: pass\n"
                         "try: answer=s.recv(64)\nexcept OSError: answer=b''\n"
                         "sys.stdout.write(repr(answer))\n",
                         handoff::socketPath("myapp")};
    const ProcessResult result = runProcess("/usr/bin/setpriv", options);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "b''");
    listener.reset();
    // The receiver never ran, so the stolen URL was never read into it.
    EXPECT_FALSE(called);
}

// Reads the Exec of our written entry, expands it with the URL "u" and joins the first three
// arguments with "|"; a missing entry, key or unparsable Exec gives an empty string.
std::string entryCommandProgram(const Desktop& desktop, const std::string& scheme) {
    const std::string text =
        readFile(desktop.path("data/applications/norvi-url-handler-" + scheme + ".desktop"));
    const auto exec = linux_desktop::desktopEntryValue(text, "Exec");
    const auto command = exec ? linux_desktop::execCommand(*exec, "u") : std::nullopt;
    return command ? (*command)[0] + "|" + (*command)[1] + "|" + (*command)[2] : "";
}

// Registration puts our entry first in the scheme's default line, keeps earlier defaults after it
// and leaves other groups and lines alone; without that line it is inserted after the group
// header, and without the group one is appended after a blank line.
TEST(HandlerRegistration, WritesTheEntryAndTheDefaultKeepingTheRest) {
    struct Case {
        std::string name;
        std::string mimeapps;  // empty: no file
        std::string expected;
        std::optional<std::string> previous;
    };
    const std::string ours = "x-scheme-handler/myapp=norvi-url-handler-myapp.desktop;";
    // previous is the first entry of the earlier default, or nullopt when the scheme had none.
    const Case cases[] = {
        {"no mimeapps.list", "", "[Default Applications]\n" + ours + "\n", std::nullopt},
        {"another default, other groups and lines",
         "[Added Associations]\nx-scheme-handler/myapp=added.desktop;\n\n"
         "[Default Applications]\ntext/plain=editor.desktop\n"
         "x-scheme-handler/myapp=other.desktop;second.desktop;\nx-scheme-handler/b=b.desktop\n",
         "[Added Associations]\nx-scheme-handler/myapp=added.desktop;\n\n"
         "[Default Applications]\ntext/plain=editor.desktop\n" + ours +
             "other.desktop;second.desktop;\nx-scheme-handler/b=b.desktop\n",
         "other.desktop"},
        {"a group without the scheme", "[Default Applications]\ntext/plain=e.desktop\n",
         "[Default Applications]\n" + ours + "\ntext/plain=e.desktop\n", std::nullopt},
        {"only other groups", "[Removed Associations]\na/b=c.desktop",
         "[Removed Associations]\na/b=c.desktop\n\n[Default Applications]\n" + ours + "\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        if (!c.mimeapps.empty())
            std::ofstream(desktop.path("config/mimeapps.list")) << c.mimeapps;
        {
            // Scoped so the environment is restored before the files are checked by their full
            // paths.
            Registration registration(desktop);
            ASSERT_TRUE(linux_desktop::registerHandler("myapp", "/opt/n/norvi-url-handler"));
            EXPECT_EQ(linux_desktop::rememberedPreviousHandler("myapp"), c.previous);
        }
        EXPECT_EQ(readFile(desktop.path("config/mimeapps.list")), c.expected);
        // The Exec yields the program, the scheme and the URL, in that order.
        EXPECT_EQ(entryCommandProgram(desktop, "myapp"), "/opt/n/norvi-url-handler|myapp|u");
    }
}

TEST(HandlerRegistration, TheEntryRunsAProgramWhosePathNeedsQuoting) {
    // xdg-open without a desktop environment runs no quoted command: such a program is reached
    // through a link of ours with a plain path.
    for (const std::string program :
         {"/opt/my apps/h", "/opt/a\"b/h", "/opt/$HOME/`x`/h", "/opt/back\\slash/h", "/opt/100%/h"}) {
        Desktop desktop;
        Registration registration(desktop);
        ASSERT_TRUE(linux_desktop::registerHandler("myapp", program));
        // The Exec names this link under the data folder, and the link points at the program
        // itself.
        const std::string link = desktop.path("data/norvi/url-handlers/myapp");
        EXPECT_EQ(entryCommandProgram(desktop, "myapp"), link + "|myapp|u");
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), program);
    }
    // Where the data folder needs quoting too, the program itself is quoted.
    Desktop desktop;
    std::filesystem::create_directories(desktop.path("my data/applications"));
    Registration registration(desktop);
    ::setenv("XDG_DATA_HOME", desktop.path("my data").c_str(), 1);
    ASSERT_TRUE(linux_desktop::registerHandler("myapp", "/opt/my apps/h"));
    const auto exec = linux_desktop::desktopEntryValue(
        readFile(desktop.path("my data/applications/norvi-url-handler-myapp.desktop")), "Exec");
    ASSERT_TRUE(exec);
    EXPECT_EQ(linux_desktop::execCommand(*exec, "u"),
              (std::vector<std::string>{"/opt/my apps/h", "myapp", "u"}));
}

// XDG_CURRENT_DESKTOP "Foo:Bar" brings in foo-mimeapps.list and bar-mimeapps.list. Only foo's,
// which has a default for the scheme, gets ours prepended; bar's is untouched; the plain
// mimeapps.list is created with ours alone.
TEST(HandlerRegistration, TheDesktopsOwnListAndUninstalledDefaults) {
    Desktop desktop;
    std::ofstream(desktop.path("config/foo-mimeapps.list"))
        << "[Default Applications]\nx-scheme-handler/myapp=gone.desktop;host.desktop;\n";
    std::ofstream(desktop.path("config/bar-mimeapps.list")) << "[Default Applications]\na/b=c;\n";
    std::ofstream(desktop.path("data/applications/host.desktop"))
        << "[Desktop Entry]\nExec=host %u\nMimeType=x-scheme-handler/myapp;\n";
    Registration registration(desktop);
    ::setenv("XDG_CURRENT_DESKTOP", "Foo:Bar", 1);
    const bool registered = linux_desktop::registerHandler("myapp", "/h");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ASSERT_TRUE(registered);
    EXPECT_EQ(readFile(desktop.path("config/foo-mimeapps.list")),
              "[Default Applications]\nx-scheme-handler/myapp="
              "norvi-url-handler-myapp.desktop;gone.desktop;host.desktop;\n");
    EXPECT_EQ(readFile(desktop.path("config/bar-mimeapps.list")), "[Default Applications]\na/b=c;\n");
    EXPECT_EQ(readFile(desktop.path("config/mimeapps.list")),
              "[Default Applications]\nx-scheme-handler/myapp=norvi-url-handler-myapp.desktop;\n");
    // The first listed entry that is installed is the one URLs are passed on to.
    EXPECT_EQ(linux_desktop::rememberedPreviousHandler("myapp"), "host.desktop");
}

// Both entries are installed and a-app sorts first, yet the system list's default z-app is
// remembered; the file under XDG_CONFIG_DIRS is only read, never rewritten.
TEST(HandlerRegistration, RemembersTheSystemsDefaultWhenTheUserSetNone) {
    Desktop desktop;
    for (const char* id : {"a-app.desktop", "z-app.desktop"}) {
        std::ofstream(desktop.path(std::string("data/applications/") + id))
            << "[Desktop Entry]\nExec=app %u\nMimeType=x-scheme-handler/myapp;\n";
    }
    std::filesystem::create_directories(desktop.path("etc"));
    std::ofstream(desktop.path("etc/mimeapps.list"))
        << "[Default Applications]\nx-scheme-handler/myapp=z-app.desktop;\n";
    Registration registration(desktop);
    ::setenv("XDG_CONFIG_DIRS", desktop.path("etc").c_str(), 1);
    const bool registered = linux_desktop::registerHandler("myapp", "/h");
    ::unsetenv("XDG_CONFIG_DIRS");
    ASSERT_TRUE(registered);
    EXPECT_EQ(linux_desktop::rememberedPreviousHandler("myapp"), "z-app.desktop");
    EXPECT_EQ(readFile(desktop.path("etc/mimeapps.list")),
              "[Default Applications]\nx-scheme-handler/myapp=z-app.desktop;\n");
}

// With no default anywhere, an installed entry whose MimeType names the scheme is found; "myappx"
// does not match "myapp".
TEST(HandlerRegistration, RemembersTheHandlerBeforeOursOnce) {
    Desktop desktop;
    Registration registration(desktop);
    // No default, but an installed entry (in a vendor folder of the system's) names the scheme.
    std::filesystem::create_directories(desktop.path("system/applications/vendor"));
    std::ofstream(desktop.path("system/applications/vendor/app.desktop"))
        << "[Desktop Entry]\nExec=app %u\nMimeType=text/plain;x-scheme-handler/myapp;\n";
    std::ofstream(desktop.path("system/applications/unrelated.desktop"))
        << "[Desktop Entry]\nExec=u %u\nMimeType=x-scheme-handler/myappx;\n";
    ASSERT_TRUE(linux_desktop::registerHandler("myapp", "/h"));
    // The vendor subfolder forms the id vendor-app.desktop.
    EXPECT_EQ(linux_desktop::rememberedPreviousHandler("myapp"), "vendor-app.desktop");
    // Ours is default now: registering again keeps what was remembered.
    ASSERT_TRUE(linux_desktop::registerHandler("myapp", "/h"));
    EXPECT_EQ(linux_desktop::rememberedPreviousHandler("myapp"), "vendor-app.desktop");
    // The user chose another default since: that one is remembered.
    std::ofstream(desktop.path("config/mimeapps.list"))
        << "[Default Applications]\nx-scheme-handler/myapp=chosen.desktop\n";
    ASSERT_TRUE(linux_desktop::registerHandler("myapp", "/h"));
    // A default the user set since our registration replaces the remembered handler.
    EXPECT_EQ(linux_desktop::rememberedPreviousHandler("myapp"), "chosen.desktop");
}

// Registered, with no session waiting: the desktop's URL reaches the host's own handler.
TEST(HandlerRegistration, ARegisteredHandlerPassesUrlsToThePreviousDefault) {
    // The default comes from mimeapps.list only; with the ".previous" file removed, registration
    // must remember host.desktop itself.
    Desktop desktop;
    desktop.installPreviousHandler("myapp", "host.desktop", "passed-on");
    std::ofstream(desktop.path("config/mimeapps.list"))
        << "[Default Applications]\nx-scheme-handler/myapp=host.desktop;\n";
    std::filesystem::remove(desktop.path("config/norvi/url-handlers/myapp.previous"));
    {
        Registration registration(desktop);
        ASSERT_TRUE(linux_desktop::registerHandler("myapp", builtProgram("norvi-url-handler")));
    }
    const std::string text =
        readFile(desktop.path("data/applications/norvi-url-handler-myapp.desktop"));
    // The entry's Exec is expanded with the URL and run as the desktop would run it, with no
    // listener waiting.
    const auto command =
        linux_desktop::execCommand(*linux_desktop::desktopEntryValue(text, "Exec"), callback);
    ASSERT_TRUE(command);
    ProcessOptions options;
    options.environment = desktop.environment();
    options.arguments.assign(command->begin() + 1, command->end());
    const ProcessResult result = runProcess(command->front(), options);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    // The URL went through our entry's program to the host's handler.
    EXPECT_EQ(readFile(desktop.path("passed-on")), "--opened\n" + callback + "\n");
}

}  // namespace
}  // namespace norvi::webauth
