#include "audio-helper/core/platform/process_lineage.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace norvi::helper::pulse {
namespace {

// PF_KTHREAD of the kernel's process flags.
constexpr std::uint32_t kernelThreadFlag = 0x00200000;

// A small file of /proc read with one open and as few reads as it takes; none when it cannot be
// opened (the process has gone). Longer files are cut at `limit` bytes.
std::optional<std::string> readProcFile(const std::string& path, std::size_t limit) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return std::nullopt;
    std::string text(limit, '\0');
    std::size_t size = 0;
    while (size < limit) {
        const ssize_t got = ::read(file, text.data() + size, limit - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    ::close(file);
    text.resize(size);
    return text;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
    if (text.empty())
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The next field separated by spaces, taken off the front of `text`.
std::string_view nextField(std::string_view& text) {
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(begin);
    const std::size_t end = std::min(text.find_first_of(" \n"), text.size());
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(end);
    return field;
}

}  // namespace

bool ProcessStat::isKernelThread() const {
    return (flags & kernelThreadFlag) != 0;
}

std::optional<ProcessStat> readProcessStat(std::int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    // The command name (field 2) may hold spaces and parentheses: the fields are read after its
    // last ")". The stat line of a process is well under 1 KiB.
    const std::optional<std::string> text =
        readProcFile("/proc/" + std::to_string(pid) + "/stat", 1024);
    if (!text)
        return std::nullopt;
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view fields = std::string_view(*text).substr(close + 1);
    ProcessStat stat;
    // Fields 3 (state) to 22 (start time).
    for (int field = 3; field <= 22; ++field) {
        const std::string_view value = nextField(fields);
        bool parsed = true;
        switch (field) {
            case 3:
                parsed = value.size() == 1;
                stat.state = parsed ? value.front() : '?';
                break;
            case 4:
                parsed = parseNumber(value, stat.parent);
                break;
            case 9:
                parsed = parseNumber(value, stat.flags);
                break;
            case 22:
                parsed = parseNumber(value, stat.startTime);
                break;
            default:
                parsed = !value.empty();
                break;
        }
        if (!parsed)
            return std::nullopt;
    }
    return stat;
}

std::optional<uid_t> realUserOf(std::int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    // "Uid:" comes in the first few hundred bytes, well before the long lists of the file.
    const std::optional<std::string> text =
        readProcFile("/proc/" + std::to_string(pid) + "/status", 4096);
    if (!text)
        return std::nullopt;
    const std::size_t line = text->find("\nUid:");
    if (line == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(line + 5);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const std::string_view field = rest.substr(0, rest.find_first_of(" \t\n"));
    uid_t user = 0;
    if (!parseNumber(field, user))
        return std::nullopt;
    return user;
}

std::vector<std::int32_t> listedProcesses() {
    std::vector<std::int32_t> pids;
    DIR* directory = ::opendir("/proc");
    if (directory == nullptr)
        return pids;
    while (const dirent* entry = ::readdir(directory)) {
        std::int32_t pid = 0;
        if (parseNumber(std::string_view(entry->d_name), pid) && pid > 0)
            pids.push_back(pid);
    }
    ::closedir(directory);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// ---- ProcessLineage ----

namespace {

// Every process descends from init: as a root it would take in the whole system (a helper that
// init adopted, an "exclude 1"), so 0, 1 and negative PIDs name no root.
std::vector<std::int32_t> withoutInit(std::vector<std::int32_t> roots) {
    std::erase_if(roots, [](std::int32_t pid) { return pid < 2; });
    return roots;
}

}  // namespace

ProcessLineage::ProcessLineage(std::vector<std::int32_t> roots) : roots_(withoutInit(std::move(roots))) {
    begin();
}

ProcessLineage::ProcessLineage(std::vector<std::int32_t> roots, const ProcessLineage& earlier)
    : roots_(withoutInit(std::move(roots))) {
    for (const auto& [pid, known] : earlier.known_) {
        if (known.inLineage)
            known_[pid] = {known.startTime, true, generation_};
    }
    begin();
}

void ProcessLineage::begin() {
    for (const std::int32_t root : roots_) {
        if (const std::optional<ProcessStat> stat = readProcessStat(root)) {
            rootStarts_[root] = stat->startTime;
            known_[root] = {stat->startTime, true, generation_};
        }
    }
    refresh();
}

bool ProcessLineage::isRoot(std::int32_t pid, std::uint64_t startTime) const {
    if (std::find(roots_.begin(), roots_.end(), pid) == roots_.end())
        return false;
    const auto start = rootStarts_.find(pid);
    return start == rootStarts_.end() || start->second == startTime;
}

bool ProcessLineage::contains(std::int32_t pid) {
    if (pid <= 0)
        return false;
    const std::optional<ProcessStat> stat = readProcessStat(pid);
    const auto known = known_.find(pid);
    if (!stat) {
        // Gone: what the lineage knew of it still holds (its streams may outlive it briefly).
        if (known != known_.end())
            return known->second.inLineage;
        return std::find(roots_.begin(), roots_.end(), pid) != roots_.end();
    }
    if (known != known_.end() && known->second.startTime == stat->startTime)
        return known->second.inLineage;
    return learn(pid, *stat);
}

void ProcessLineage::refresh() {
    ++generation_;
    for (const std::int32_t pid : listedProcesses()) {
        const auto known = known_.find(pid);
        if (known != known_.end()) {
            // Taken as the same process: a PID recycled between two looks is told apart only by
            // contains(), which reads the stat of the process it is asked about.
            known->second.seen = generation_;
            continue;
        }
        if (const std::optional<ProcessStat> stat = readProcessStat(pid))
            learn(pid, *stat);
    }
    std::erase_if(known_, [this](const auto& entry) { return entry.second.seen != generation_; });
}

bool ProcessLineage::learn(std::int32_t pid, const ProcessStat& stat) {
    // The processes first seen now, from `pid` up to the first one whose place is settled.
    std::vector<std::pair<std::int32_t, std::uint64_t>> chain{{pid, stat.startTime}};
    std::int32_t parent = stat.parent;
    std::uint64_t startTime = stat.startTime;
    bool inLineage = false;
    for (;;) {
        if (isRoot(chain.back().first, startTime)) {
            inLineage = true;
            break;
        }
        if (parent <= 0)
            break;
        // A parent starts no later than its child; one that started later holds a recycled PID
        // (the real parent is gone), and so does a known entry that started later.
        const auto known = known_.find(parent);
        if (known != known_.end() && known->second.startTime <= startTime) {
            inLineage = known->second.inLineage;
            break;
        }
        const std::optional<ProcessStat> parentStat = readProcessStat(parent);
        if (!parentStat || parentStat->startTime > startTime)
            break;
        // PIDs never form a loop at one moment, but the stats are read one after another.
        if (std::any_of(chain.begin(), chain.end(),
                        [parent](const auto& entry) { return entry.first == parent; }))
            break;
        chain.emplace_back(parent, parentStat->startTime);
        parent = parentStat->parent;
        startTime = parentStat->startTime;
    }
    for (const auto& [member, start] : chain)
        known_[member] = {start, inLineage, generation_};
    return inLineage;
}

}  // namespace norvi::helper::pulse
