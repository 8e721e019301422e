#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

// Which processes descend from a set of root processes, remembered for the life of each process:
// a process once seen below a root stays in the lineage after its parents have exited (it is
// then a child of init or of a subreaper, and /proc no longer shows where it came from).
// A process is known by its PID and its start time, so a recycled PID is a new process.

namespace norvi::helper::pulse {

// What /proc/<pid>/stat says of a process (a thread group leader).
struct ProcessStat {
    char state = '?';
    std::int32_t parent = 0;
    // The kernel's PF_* flags.
    std::uint32_t flags = 0;
    // Clock ticks since boot at which the process started: with the PID, it names the process.
    std::uint64_t startTime = 0;

    // Ended, not yet reaped (a zombie) or on its way out.
    bool ended() const { return state == 'Z' || state == 'X'; }
    bool isKernelThread() const;
};

// /proc/<pid>/stat, read in one go; none when the process is gone (or `pid` is not positive).
std::optional<ProcessStat> readProcessStat(std::int32_t pid);
// The real user ID of a process (the first "Uid:" of /proc/<pid>/status).
std::optional<uid_t> realUserOf(std::int32_t pid);
// The PIDs /proc lists now, in ascending order (thread group leaders only).
std::vector<std::int32_t> listedProcesses();

class ProcessLineage {
  public:
    // Takes a first look at /proc (as refresh() does, reading the stat of every process), so
    // that whatever descends from the roots now is known from the start.
    explicit ProcessLineage(std::vector<std::int32_t> roots = {});
    // The same, keeping what `earlier` knew to descend from its roots: for a lineage whose roots
    // take in all of `earlier`'s, so that a process orphaned below one of them stays in.
    ProcessLineage(std::vector<std::int32_t> roots, const ProcessLineage& earlier);

    // Whether `pid` is a root or descends from one, now or when the lineage first saw it.
    // Reads the stat of `pid` (so that a recycled PID is told from the process the lineage
    // knew), and walks the parents of a process it has not seen before.
    bool contains(std::int32_t pid);

    // Looks for processes started since the last look and takes in those whose parent is in
    // the lineage, so that a child is known before its parent exits. Reads the stat of new
    // processes only, and forgets the processes that have gone.
    void refresh();

    const std::vector<std::int32_t>& roots() const { return roots_; }

  private:
    struct Known {
        std::uint64_t startTime = 0;
        bool inLineage = false;
        // The refresh() that last found it in /proc.
        std::uint64_t seen = 0;
    };
    // Knows the roots and takes the first look.
    void begin();
    bool isRoot(std::int32_t pid, std::uint64_t startTime) const;
    // Takes in a process first seen now, walking up through the parents the lineage does not
    // know yet; returns whether it is in the lineage.
    bool learn(std::int32_t pid, const ProcessStat& stat);

    std::vector<std::int32_t> roots_;
    // The start time of each root that ran when the lineage was made; a root that did not run
    // then is known by its PID alone.
    std::unordered_map<std::int32_t, std::uint64_t> rootStarts_;
    std::unordered_map<std::int32_t, Known> known_;
    std::uint64_t generation_ = 0;
};

}  // namespace norvi::helper::pulse
