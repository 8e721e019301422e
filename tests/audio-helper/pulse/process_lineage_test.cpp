#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "audio-helper/core/platform/process_lineage.h"
#include "tests/audio-helper/pulse/pulse_test_support.h"

namespace norvi::helper::pulse {
namespace lineage_test {
namespace {

// A tree of real processes that the test grows and prunes. Every member is a forked copy of
// the test that waits for orders on a pipe of its own: fork a child that becomes member N, or
// end. Member 0, the keeper, is the test's child and a subreaper: the orphans of the tree
// become its children, outside any lineage a test builds on the members below it, and it reaps
// them (it and every member ignore SIGCHLD), so nothing is left behind as a zombie.
class ProcessTree {
  public:
    static constexpr int capacity = 8;

    ProcessTree() {
        for (auto& pipe : orders_) {
            if (::pipe2(pipe.data(), O_CLOEXEC) != 0)
                throw std::runtime_error("pipe2 failed");
        }
        if (::pipe2(replies_.data(), O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        const pid_t keeper = ::fork();
        if (keeper == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            ::signal(SIGCHLD, SIG_IGN);
            serve(0);
        }
        pids_.fill(-1);
        pids_[0] = awaitReply();
    }

    ~ProcessTree() {
        for (int member = capacity - 1; member > 0; --member)
            end(member);
        // The keeper ends once nobody can give it orders.
        for (auto& pipe : orders_)
            ::close(pipe[1]);
        if (pids_[0] > 0) {
            int status = 0;
            ::waitpid(pids_[0], &status, 0);
        }
        for (auto& pipe : orders_)
            ::close(pipe[0]);
        ::close(replies_[0]);
        ::close(replies_[1]);
    }

    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    // A new member, child of `parent`; returns its number once it runs. The number of a
    // member that has ended is given again.
    int spawn(int parent) {
        const auto free = std::find(pids_.begin() + 1, pids_.end(), -1);
        if (free == pids_.end())
            throw std::runtime_error("the process tree is full");
        const int member = static_cast<int>(free - pids_.begin());
        const char order[2] = {'f', static_cast<char>(member)};
        if (::write(orders_[static_cast<std::size_t>(parent)][1], order, 2) != 2)
            throw std::runtime_error("cannot give an order");
        pids_[static_cast<std::size_t>(member)] = awaitReply();
        return member;
    }

    pid_t pid(int member) const { return pids_[static_cast<std::size_t>(member)]; }

    // Kills a member and waits until it has gone from /proc (its parent reaps it at once); its
    // children have then been handed to the keeper.
    void end(int member) {
        const pid_t target = pid(member);
        if (target <= 0 || member == 0)
            return;
        ::kill(target, SIGKILL);
        EXPECT_TRUE(pulsetest::eventually([target] { return !readProcessStat(target); }))
            << "member " << member << " (" << target << ") did not go away";
        pids_[static_cast<std::size_t>(member)] = -1;
    }

  private:
    // A member's life: report its PID, then follow orders until told to end or until the test
    // closes the pipes. Only async-signal-safe calls: the test may run threads.
    [[noreturn]] void serve(int member) {
        for (auto& pipe : orders_)
            ::close(pipe[1]);
        const pid_t self = ::getpid();
        if (::write(replies_[1], &self, sizeof self) != sizeof self)
            ::_exit(1);
        for (;;) {
            char order[2];
            const ssize_t got = ::read(orders_[static_cast<std::size_t>(member)][0], order, 2);
            if (got < 0 && errno == EINTR)
                continue;
            if (got != 2)
                ::_exit(0);
            if (::fork() == 0)
                serve(order[1]);
        }
    }

    pid_t awaitReply() {
        pollfd ready{replies_[0], POLLIN, 0};
        pid_t pid = -1;
        if (::poll(&ready, 1, 10000) != 1 || ::read(replies_[0], &pid, sizeof pid) != sizeof pid)
            throw std::runtime_error("a member of the process tree did not start");
        return pid;
    }

    std::array<std::array<int, 2>, capacity> orders_{};
    std::array<int, 2> replies_{};
    // -1 for a free number.
    std::array<pid_t, capacity> pids_{};
};

TEST(ProcessLineageTest, TakesInTheDescendantsOfItsRootsAndNoOtherProcess) {
    // Processes that run when the lineage is made, and those started after its first look:
    // found by walking their parents on demand, or by the next look at /proc.
    for (const char* when : {"before", "after, on demand", "after, refreshed"}) {
        SCOPED_TRACE(when);
        ProcessTree tree;
        const int root = tree.spawn(0);
        const int otherRoot = tree.spawn(0);
        std::optional<ProcessLineage> lineage;
        if (std::string(when) != "before")
            lineage.emplace(std::vector<std::int32_t>{tree.pid(root), tree.pid(otherRoot)});
        const int child = tree.spawn(root);
        const int grandchild = tree.spawn(child);
        const int unrelated = tree.spawn(0);
        const int childOfOtherRoot = tree.spawn(otherRoot);
        if (std::string(when) == "before")
            lineage.emplace(std::vector<std::int32_t>{tree.pid(root), tree.pid(otherRoot)});
        if (std::string(when) == "after, refreshed")
            lineage->refresh();
        for (const int member : {root, child, grandchild, otherRoot, childOfOtherRoot})
            EXPECT_TRUE(lineage->contains(tree.pid(member))) << "member " << member;
        EXPECT_FALSE(lineage->contains(tree.pid(unrelated)));
        // The roots' own ancestors are not in it.
        EXPECT_FALSE(lineage->contains(tree.pid(0)));
        EXPECT_FALSE(lineage->contains(::getpid()));
        EXPECT_FALSE(lineage->contains(1));
        EXPECT_FALSE(lineage->contains(0));
        EXPECT_EQ(lineage->roots(),
                  (std::vector<std::int32_t>{tree.pid(root), tree.pid(otherRoot)}));
    }
}

// Init is everyone's ancestor: named as a root (a helper that init adopted, "exclude 1") it
// would take in every process, so it names none, nor do 0 and negative PIDs.
TEST(ProcessLineageTest, InitAndNonPositivePidsAreNoRoots) {
    ProcessLineage lineage({1, 0, -5});
    EXPECT_TRUE(lineage.roots().empty());
    EXPECT_FALSE(lineage.contains(::getpid()));
    EXPECT_FALSE(lineage.contains(1));
}

TEST(ProcessLineageTest, KeepsWhatItSawBelowARootAfterTheParentsExit) {
    ProcessTree tree;
    const int root = tree.spawn(0);
    ProcessLineage lineage({tree.pid(root)});
    // Started after the first look: found by the next one, while its parent still runs.
    const int child = tree.spawn(root);
    const int grandchild = tree.spawn(child);
    lineage.refresh();

    // The root exits: its child now hangs below the keeper.
    tree.end(root);
    ASSERT_EQ(readProcessStat(tree.pid(child))->parent, tree.pid(0));
    lineage.refresh();
    EXPECT_TRUE(lineage.contains(tree.pid(child)));
    EXPECT_TRUE(lineage.contains(tree.pid(grandchild)));

    // A child the orphan starts later is in as well, and so is a grandchild once its own parent
    // has exited too.
    const int lateChild = tree.spawn(child);
    lineage.refresh();
    tree.end(child);
    lineage.refresh();
    EXPECT_TRUE(lineage.contains(tree.pid(grandchild)));
    EXPECT_TRUE(lineage.contains(tree.pid(lateChild)));
    EXPECT_FALSE(lineage.contains(tree.pid(tree.spawn(0))));
}

// The limit of looking every so often: a process whose parent exits before any look at /proc
// has found it is a child of the keeper (of init, of a subreaper) when the lineage first sees
// it, and nothing shows where it came from.
TEST(ProcessLineageTest, MissesAGrandchildWhoseParentExitedBeforeAnyLookFoundIt) {
    ProcessTree tree;
    const int root = tree.spawn(0);
    ProcessLineage lineage({tree.pid(root)});
    const int child = tree.spawn(root);
    const int grandchild = tree.spawn(child);
    tree.end(child);
    lineage.refresh();
    EXPECT_FALSE(lineage.contains(tree.pid(grandchild)));
    EXPECT_TRUE(lineage.contains(tree.pid(root)));
}

// Sets the PID the kernel hands out next to `pid`; false without the right (root in the PID
// namespace's user namespace).
bool handOutNext(pid_t pid) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
    last.flush();
    return static_cast<bool>(last);
}

TEST(ProcessLineageTest, TellsARecycledPidFromTheProcessItKnew) {
    ProcessTree tree;
    const int root = tree.spawn(0);
    const int child = tree.spawn(root);
    // One lineage has looked at /proc since the child went, the other still holds it.
    ProcessLineage lookedAgain({tree.pid(root)});
    ProcessLineage stillHolds({tree.pid(root)});
    ASSERT_TRUE(stillHolds.contains(tree.pid(child)));
    const pid_t pid = tree.pid(child);
    const std::uint64_t startTime = readProcessStat(pid)->startTime;
    tree.end(child);
    lookedAgain.refresh();

    // An unrelated process takes the PID over: the kernel is asked to hand it out next, again
    // as long as another process takes it first or the newcomer starts in the same clock tick
    // (the start time could not tell the two apart then).
    int newcomer = -1;
    for (int attempt = 0; attempt < 200 && newcomer < 0; ++attempt) {
        if (!handOutNext(pid))
            GTEST_SKIP() << "cannot choose the next PID (ns_last_pid) without privileges";
        const int spawned = tree.spawn(0);
        const std::optional<ProcessStat> stat = readProcessStat(tree.pid(spawned));
        if (tree.pid(spawned) == pid && stat && stat->startTime != startTime) {
            newcomer = spawned;
        } else {
            tree.end(spawned);
        }
    }
    if (newcomer < 0)
        GTEST_SKIP() << "other processes kept taking PID " << pid;
    EXPECT_FALSE(stillHolds.contains(pid));
    EXPECT_FALSE(lookedAgain.contains(pid));
}

}  // namespace
}  // namespace lineage_test
}  // namespace norvi::helper::pulse
