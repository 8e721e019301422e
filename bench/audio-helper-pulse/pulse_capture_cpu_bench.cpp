// CPU the PulseAudio capture costs per hour: a tap over the playback streams (and a
// microphone) runs for ten seconds against the test server (NORVI_TEST_PULSE_SERVER)
// while players play, and the helper-side CPU time of the whole process is scaled to an hour.
//
// Beside it, over the same time, parec records the same audio from the sink's own monitor
// (and the microphone's source) as 48 kHz stereo float, once asking for the 10 ms fragments our
// streams ask for and once with its defaults; their CPU per hour is reported too, and
// ratio_to_parec is ours against the parec that asks for 10 ms, the one that wakes as often as
// a stream of ours. Run it with --benchmark_repetitions=N for the median and the spread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio-helper/core/platform/pulse_capture.h"

namespace {

using namespace norvi::helper::pulse;

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A player of silence-free noise in its own process group, stopped with it.
pid_t startPlayer(const char* sink) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execlp(
            "/bin/sh", "sh", "-c",
            (std::string(
                 "head -c 100000000 /dev/urandom | pacat --latency-msec=20 --raw --format=s16le "
                 "--rate=48000 --channels=2 -d ") +
             sink)
                .c_str(),
            static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void stopPlayer(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// parec on `source`, writing to /dev/null; `latency` "" leaves the fragment size to the server.
pid_t startRecorder(const std::string& source, const std::string& latency) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        std::vector<std::string> arguments{"parec",           "-d",
                                           source,            "--raw",
                                           "--format=float32le", "--rate=48000",
                                           "--channels=2"};
        if (!latency.empty())
            arguments.push_back("--latency-msec=" + latency);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execvp("parec", argv.data());
        ::_exit(127);
    }
    return pid;
}

void stopRecorder(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// CPU seconds a process has run so far, all its threads, to the nanosecond (schedstat).
double cpuSecondsOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double seconds = 0;
    if (DIR* directory = ::opendir(tasks.c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream file(tasks + "/" + entry->d_name + "/schedstat");
            double nanoseconds = 0;
            if (file >> nanoseconds)
                seconds += nanoseconds / 1e9;
        }
        ::closedir(directory);
    }
    return seconds;
}

double cpuSecondsOf(const std::vector<pid_t>& pids) {
    double seconds = 0;
    for (const pid_t pid : pids)
        seconds += cpuSecondsOf(pid);
    return seconds;
}

// Set by a benchmark that could not measure: the program then exits 1, not 0 with no figures.
bool anyFailed = false;

void BM_PulseCaptureCpuPerHour(benchmark::State& state) {
    const char* server = std::getenv("NORVI_TEST_PULSE_SERVER");
    if (server == nullptr) {
        anyFailed = true;
        state.SkipWithError(
            "no test audio server: export the line scripts/test-audio-server.sh start DIR prints");
        return;
    }
    ::setenv("PULSE_SERVER", server, 1);
    const auto players = static_cast<int>(state.range(0));
    const bool microphone = state.range(1) != 0;
    std::vector<pid_t> running;
    for (int i = 0; i < players; ++i)
        running.push_back(startPlayer("speaker"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Connected before the measured time: start() takes the link's connection as it is.
    auto link = std::make_shared<PulseServerLink>();
    link->connection();
    const double seconds = 10;
    for (auto _ : state) {
        // Both parecs record what the capture takes: the sink's monitor, and the microphone.
        std::vector<std::string> sources{"speaker.monitor"};
        if (microphone)
            sources.emplace_back("testmic");
        std::vector<pid_t> recorders;
        std::vector<pid_t> defaultRecorders;
        for (const std::string& source : sources) {
            recorders.push_back(startRecorder(source, "10"));
            defaultRecorders.push_back(startRecorder(source, ""));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::uint64_t cycles = 0;
        PulseCapture capture(
            link, {{}, true},
            microphone ? std::optional<CaptureMicrophone>(CaptureMicrophone{"testmic", 2})
                       : std::nullopt,
            [&](std::span<const float> tap, std::span<const float>) {
                benchmark::DoNotOptimize(tap.data());
                ++cycles;
            });
        const double recordersBefore = cpuSecondsOf(recorders);
        const double defaultsBefore = cpuSecondsOf(defaultRecorders);
        const double before = processCpuSeconds();
        capture.start();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        capture.stop();
        const double used = processCpuSeconds() - before;
        const double recorded = cpuSecondsOf(recorders) - recordersBefore;
        const double recordedByDefaults = cpuSecondsOf(defaultRecorders) - defaultsBefore;
        for (const pid_t pid : recorders)
            stopRecorder(pid);
        for (const pid_t pid : defaultRecorders)
            stopRecorder(pid);
        state.counters["cpu_seconds_per_hour"] = used / seconds * 3600;
        state.counters["cpu_percent"] = used / seconds * 100;
        state.counters["cycles_per_second"] = static_cast<double>(cycles) / seconds;
        state.counters["parec_cpu_seconds_per_hour"] = recorded / seconds * 3600;
        state.counters["parec_default_cpu_seconds_per_hour"] = recordedByDefaults / seconds * 3600;
        state.counters["ratio_to_parec"] = recorded > 0 ? used / recorded : 0;
    }
    for (const pid_t pid : running)
        stopPlayer(pid);
}

BENCHMARK(BM_PulseCaptureCpuPerHour)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"players", "microphone"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->ComputeStatistics("min",
                        [](const std::vector<double>& values) {
                            return *std::min_element(values.begin(), values.end());
                        })
    ->ComputeStatistics("max", [](const std::vector<double>& values) {
        return *std::max_element(values.begin(), values.end());
    });

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return anyFailed ? 1 : 0;
}
