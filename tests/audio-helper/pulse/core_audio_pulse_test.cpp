/*
 * Tests a CoreAudio-shaped backend that talks to a PulseAudio-protocol test server, covering
 * process objects, input devices, process taps, aggregate devices, IO callbacks and the statuses
 * that failures return. Small helpers wrap property reads. The fixture builds a fresh backend for
 * each test after pointing PULSE_SERVER at the test server. Cycles is the IO callback target: it
 * records each cycle's buffers under a mutex, while an atomic call count lets the test poll
 * without locking. The capture tests go in a fixed order: create the tap, create an aggregate that
 * names the tap's uuid, create and start the IOProc, stop it, then destroy the IOProc, the
 * aggregate and the tap.
 */
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio-helper/core/helper_error.h"
#include "audio-helper/tap/audio_object_properties.h"
#include "audio-helper/tap/platform/core_audio_pulse.h"
#include "tests/audio-helper/pulse/pulse_test_support.h"

namespace norvi::helper {
namespace {

using namespace std::chrono_literals;
using pulsetest::DetachedProcess;
using pulsetest::eventually;

// The backend under test, connected to the test server (or to none).
std::shared_ptr<CoreAudio> backend(const std::string& server) {
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    // PULSE_SERVER is overwritten (the last argument is 1) before the link is made, so the backend
    // reaches the given server address. The variable stays set for the rest of the test process.
    return makePulseCoreAudio(std::make_shared<pulse::PulseServerLink>());
}

// Reads an array-valued property as object IDs. The scope defaults to global; stream lists must
// ask for input scope.
std::vector<AudioObjectID> list(CoreAudio& coreAudio, AudioObjectID object,
                                AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return audioObjectIDArray(coreAudio, object, selector, scope);
}

// Translates a pid into its process object on the system object. The call is expected to succeed
// even for a pid with no process; that case is reported as object 0, as the 999999 check below
// relies on.
AudioObjectID processObject(CoreAudio& coreAudio, pid_t pid) {
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslatePIDToProcessObject,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    // The pid travels as the qualifier, so its size is passed alongside it.
    const std::int32_t qualifier = pid;
    AudioObjectID object = 0;
    std::uint32_t size = sizeof object;
    EXPECT_EQ(coreAudio.AudioObjectGetPropertyData(kAudioObjectSystemObject, address,
                                                   sizeof qualifier, &qualifier, &size, &object),
              0);
    return object;
}

// Reads IsRunningInput. The tests below expect 1 only while the process records from a source that
// is no monitor.
std::uint32_t runningInput(CoreAudio& coreAudio, AudioObjectID process) {
    return audioObjectValue<std::uint32_t>(coreAudio, process, kAudioProcessPropertyIsRunningInput,
                                           kAudioObjectPropertyScopeGlobal, 0);
}

// Reads a stream's virtual format; the 0 status is checked here so that every caller gets the
// check.
AudioStreamBasicDescription streamFormat(CoreAudio& coreAudio, AudioObjectID stream) {
    const AudioObjectPropertyAddress address{kAudioStreamPropertyVirtualFormat,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    AudioStreamBasicDescription format{};
    std::uint32_t size = sizeof format;
    EXPECT_EQ(coreAudio.AudioObjectGetPropertyData(stream, address, 0, nullptr, &size, &format), 0);
    return format;
}

class PulseCoreAudioTest : public ::testing::Test {
  protected:
    // Each test needs the test server, and gets a backend of its own.
    void SetUp() override {
        NORVI_REQUIRE_TEST_SERVER();
        coreAudio = backend(*pulsetest::testServer());
    }

    // Holds the tone files that writeTone creates for the players.
    testing::TemporaryDirectory directory;
    std::shared_ptr<CoreAudio> coreAudio;
};

TEST_F(PulseCoreAudioTest, AudioClientsAreProcessObjectsNamedByApplicationIdElseBinary) {
    DetachedProcess named(pulsetest::playerCommand(pulsetest::writeTone(directory, 311), "speaker",
                                                   "com.example.unit-player"));
    DetachedProcess unnamed(
        pulsetest::playerCommand(pulsetest::writeTone(directory, 313), "speaker"));
    // The objects are resolved from the pids before the clients connect. They are only compared
    // once the list shows them.
    const AudioObjectID namedObject = processObject(*coreAudio, named.pid());
    const AudioObjectID unnamedObject = processObject(*coreAudio, unnamed.pid());
    // Listed once their clients have connected.
    ASSERT_TRUE(eventually([&] {
        const auto processes =
            list(*coreAudio, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
        // Counting exactly one of each also catches a process being listed twice.
        return std::count(processes.begin(), processes.end(), namedObject) == 1 &&
               std::count(processes.begin(), processes.end(), unnamedObject) == 1;
    }));
    EXPECT_EQ(audioObjectCFString(*coreAudio, namedObject, kAudioProcessPropertyBundleID,
                                  kAudioObjectPropertyScopeGlobal),
              "com.example.unit-player");
    EXPECT_EQ(audioObjectCFString(*coreAudio, unnamedObject, kAudioProcessPropertyBundleID,
                                  kAudioObjectPropertyScopeGlobal),
              "pacat");  // paplay is pacat under another name
    // Playback alone does not count as running input.
    EXPECT_EQ(runningInput(*coreAudio, namedObject), 0u);
    // A live process without audio has an object (so that it can be excluded with its
    // children) but is not listed and has no bundle ID; a process that does not exist has none.
    DetachedProcess silent({"sleep", "30"});
    const AudioObjectID silentObject = processObject(*coreAudio, silent.pid());
    EXPECT_NE(silentObject, 0u);
    EXPECT_THAT(list(*coreAudio, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList),
                ::testing::Not(::testing::Contains(silentObject)));
    EXPECT_EQ(audioObjectCFString(*coreAudio, silentObject, kAudioProcessPropertyBundleID,
                                  kAudioObjectPropertyScopeGlobal),
              "");
    // 999999 is taken to be a pid that no live process has.
    EXPECT_EQ(processObject(*coreAudio, 999999), 0u);
    named.stop();
    // The object goes away once the stopped process has exited, which can take a moment, hence
    // eventually.
    EXPECT_TRUE(eventually([&] { return processObject(*coreAudio, named.pid()) == 0; }));
}

TEST_F(PulseCoreAudioTest, RunningInputMeansRecordingFromASourceThatIsNoMonitor) {
    DetachedProcess microphone(pulsetest::recorderCommand("testmic", "com.example.unit-recorder"));
    DetachedProcess monitor(
        pulsetest::recorderCommand("speaker.monitor", "com.example.unit-monitor"));
    ASSERT_TRUE(eventually([&] {
        const AudioObjectID object = processObject(*coreAudio, microphone.pid());
        return object != 0 && runningInput(*coreAudio, object) == 1;
    }));
    // The monitor recorder may connect later than the microphone one, so its object is awaited
    // before it is read.
    ASSERT_TRUE(eventually([&] { return processObject(*coreAudio, monitor.pid()) != 0; }));
    EXPECT_EQ(runningInput(*coreAudio, processObject(*coreAudio, monitor.pid())), 0u);
}

TEST_F(PulseCoreAudioTest, InputDevicesAreTheSourcesThatAreNoMonitors) {
    const std::vector<AudioObjectID> devices =
        list(*coreAudio, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    // The test server has one source that is no monitor; the speaker's monitor is left out of the
    // device list.
    ASSERT_EQ(devices.size(), 1u);
    const AudioObjectID device = devices.front();
    EXPECT_EQ(audioObjectCFString(*coreAudio, device, kAudioObjectPropertyName,
                                  kAudioObjectPropertyScopeGlobal),
              "Test_Microphone");
    EXPECT_EQ(audioObjectCFString(*coreAudio, device, kAudioDevicePropertyDeviceUID,
                                  kAudioObjectPropertyScopeGlobal),
              "testmic");
    EXPECT_EQ(audioObjectValue<AudioObjectID>(*coreAudio, kAudioObjectSystemObject,
                                              kAudioHardwarePropertyDefaultInputDevice,
                                              kAudioObjectPropertyScopeGlobal, 0),
              device);
    // The device's streams appear only in input scope, never in global scope.
    EXPECT_TRUE(
        list(*coreAudio, device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeGlobal)
            .empty());
    const std::vector<AudioObjectID> streams =
        list(*coreAudio, device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    ASSERT_EQ(streams.size(), 1u);
    const AudioStreamBasicDescription format = streamFormat(*coreAudio, streams.front());
    // The source's sample format, stereo at 48 kHz as the test server sets it up, in the
    // sample type the server picks: PulseAudio's default, 16-bit signed, or the 32-bit float
    // that PipeWire runs its graph in.
    const bool pipeWire = pulsetest::testServerKind() == pulsetest::TestServerKind::pipeWire;
    const AudioFormatFlags flags = pipeWire
                                       ? kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked
                                       : kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    const std::uint32_t bits = pipeWire ? 32 : 16;
    EXPECT_EQ(format.mSampleRate, 48000);
    EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(format.mFormatFlags, flags);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mBitsPerChannel, bits);
    // Two channels, so bytes per frame are 2 × 16 / 8 = 4 on PulseAudio and 2 × 32 / 8 = 8 on
    // PipeWire.
    EXPECT_EQ(format.mBytesPerFrame, 2 * bits / 8);
}

// Collects the IO cycles of one started callback.
struct Cycles {
    // proc runs on the backend's IO thread, so the mutex guards the vectors; the test reads them
    // only after the device has stopped.
    std::mutex mutex;
    std::vector<std::vector<float>> buffers;  // per input stream, every cycle appended
    std::vector<std::uint32_t> bufferCounts;
    std::vector<std::uint32_t> byteSizes;
    // Atomic so that eventually can poll it while callbacks keep arriving.
    std::atomic<int> calls{0};

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                         void* self) {
        auto& cycles = *static_cast<Cycles*>(self);
        std::lock_guard lock(cycles.mutex);
        const auto buffers = audioBuffers(*input);
        cycles.bufferCounts.push_back(static_cast<std::uint32_t>(buffers.size()));
        // Only ever grows, so a cycle with fewer buffers keeps the vectors of streams seen
        // earlier.
        cycles.buffers.resize(std::max(cycles.buffers.size(), buffers.size()));
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            cycles.byteSizes.push_back(buffers[i].mDataByteSize);
            const auto* samples = static_cast<const float*>(buffers[i].mData);
            // Clamped to 1 so that a buffer that reports zero channels still advances the loop
            // instead of spinning on s += 0.
            const std::uint32_t channels = std::max<std::uint32_t>(buffers[i].mNumberChannels, 1);
            // The first channel is enough to find a tone.
            for (std::size_t s = 0; s < buffers[i].mDataByteSize / 4; s += channels)
                cycles.buffers[i].push_back(samples[s]);
        }
        ++cycles.calls;
        return 0;
    }
};

TEST_F(PulseCoreAudioTest, TapAndMicrophoneAggregateDeliversTenMillisecondCyclesOfBoth) {
    DetachedProcess speakerPlayer(
        pulsetest::playerCommand(pulsetest::writeTone(directory, 523), "speaker"));
    DetachedProcess microphonePlayer(
        pulsetest::playerCommand(pulsetest::writeTone(directory, 1046), "micfeed"));
    ASSERT_TRUE(eventually([&] {
        return processObject(*coreAudio, speakerPlayer.pid()) != 0 &&
               processObject(*coreAudio, microphonePlayer.pid()) != 0;
    }));
    // What feeds the test microphone is itself a playback stream: the tap leaves it out.
    CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses(
        {processObject(*coreAudio, microphonePlayer.pid())});
    AudioObjectID tap = 0;
    ASSERT_EQ(coreAudio->AudioHardwareCreateProcessTap(description, &tap), 0);
    const AudioStreamBasicDescription tapFormat = [&] {
        const AudioObjectPropertyAddress address{kAudioTapPropertyFormat,
                                                 kAudioObjectPropertyScopeGlobal, 0};
        AudioStreamBasicDescription format{};
        std::uint32_t size = sizeof format;
        EXPECT_EQ(coreAudio->AudioObjectGetPropertyData(tap, address, 0, nullptr, &size, &format),
                  0);
        return format;
    }();
    EXPECT_EQ(tapFormat.mSampleRate, 48000);
    EXPECT_EQ(tapFormat.mFormatFlags, 9u);
    EXPECT_EQ(tapFormat.mChannelsPerFrame, 2u);
    EXPECT_EQ(tapFormat.mBytesPerFrame, 8u);
    // The aggregate is clocked by testmic, which is also its one subdevice, and it takes the tap
    // by its uuid. The test expects the microphone's stream first and the tap's second.
    const CFDictionary aggregateDescription = {
        {"private", true},
        {"name", "Norvi Process Tap Aggregate"},
        {"tapautostart", false},
        {"taps", {{{"drift", true}, {"uid", description.uuid}}}},
        {"uid", "com.norvi.audio-helper.tap.TEST"},
        {"master", "testmic"},
        {"subdevices", {{{"uid", "testmic"}}}},
    };
    AudioObjectID aggregate = 0;
    ASSERT_EQ(coreAudio->AudioHardwareCreateAggregateDevice(aggregateDescription, &aggregate), 0);
    EXPECT_EQ(audioObjectValue<double>(*coreAudio, aggregate, kAudioDevicePropertyNominalSampleRate,
                                       kAudioObjectPropertyScopeGlobal, 0),
              48000);
    const std::vector<AudioObjectID> streams =
        list(*coreAudio, aggregate, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streamFormat(*coreAudio, streams[0]).mChannelsPerFrame,
              2u);  // the microphone's channels
    EXPECT_EQ(streamFormat(*coreAudio, streams[1]).mBytesPerFrame, 8u);  // the tap
    Cycles cycles;
    AudioDeviceIOProcID ioProc{};
    ASSERT_EQ(coreAudio->AudioDeviceCreateIOProcID(aggregate, &Cycles::proc, &cycles, &ioProc), 0);
    ASSERT_EQ(coreAudio->AudioDeviceStart(aggregate, ioProc), 0);
    // 150 cycles of 10 ms each come to about 1.5 s of audio.
    EXPECT_TRUE(eventually([&] { return cycles.calls.load() >= 150; }));
    ASSERT_EQ(coreAudio->AudioDeviceStop(aggregate, ioProc), 0);
    const int calls = cycles.calls.load();
    // Waiting 100 ms after the stop, about ten cycles' worth, shows that no callback arrives late.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cycles.calls.load(), calls);  // nothing after the stop
    EXPECT_THAT(cycles.bufferCounts, ::testing::Each(2u));
    // Each buffer holds 480 frames of 8 bytes, that is 10 ms at 48 kHz, for both the microphone
    // and the tap.
    EXPECT_THAT(cycles.byteSizes, ::testing::Each(480u * 8));
    // The first 24000 first-channel samples, 0.5 s at 48 kHz, are skipped so that start-up silence
    // does not weaken the tone checks. With at least 150 cycles, at least 48000 samples remain.
    const std::vector<float> microphone(cycles.buffers[0].begin() + 24000, cycles.buffers[0].end());
    const std::vector<float> tapSamples(cycles.buffers[1].begin() + 24000, cycles.buffers[1].end());
    EXPECT_TRUE(pulsetest::toneHeard(tapSamples, 48000, 523));
    EXPECT_TRUE(pulsetest::toneLeftOut(tapSamples, 48000, 1046));
    EXPECT_TRUE(pulsetest::toneHeard(microphone, 48000, 1046));
    EXPECT_TRUE(pulsetest::toneLeftOut(microphone, 48000, 523));
    // Stopped: none of this process's record streams is left on the server.
    EXPECT_TRUE(eventually([] {
        const auto pids = pulsetest::streamProcesses();
        return std::find(pids.begin(), pids.end(), ::getpid()) == pids.end();
    }));
    EXPECT_EQ(coreAudio->AudioDeviceDestroyIOProcID(aggregate, ioProc), 0);
    EXPECT_EQ(coreAudio->AudioHardwareDestroyAggregateDevice(aggregate), 0);
    EXPECT_EQ(coreAudio->AudioHardwareDestroyProcessTap(tap), 0);
    // A destroyed tap's ID is rejected from then on, rather than being destroyed twice.
    EXPECT_EQ(coreAudio->AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);
}

TEST_F(PulseCoreAudioTest, TapLeavesOutExcludedProcessesWithTheirDescendantsAndFollowsNewStreams) {
    // Only excludedShell's pid is excluded. The 733 Hz tone must still be left out, which the test
    // name attributes to the process's descendants.
    DetachedProcess excludedShell(
        pulsetest::playerCommand(pulsetest::writeTone(directory, 733), "speaker", "", true));
    // The exclusion is resolved only once some playback has appeared on the server.
    ASSERT_TRUE(eventually([] { return !pulsetest::playbackProcesses().empty(); }));
    const CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses(
        {processObject(*coreAudio, excludedShell.pid())});
    AudioObjectID tap = 0;
    ASSERT_EQ(coreAudio->AudioHardwareCreateProcessTap(description, &tap), 0);
    AudioObjectID aggregate = 0;
    // An aggregate with only a tap has no clock device, and it delivers a single buffer per cycle.
    ASSERT_EQ(coreAudio->AudioHardwareCreateAggregateDevice(
                  {{"taps", {{{"uid", description.uuid}}}}}, &aggregate),
              0);
    Cycles cycles;
    AudioDeviceIOProcID ioProc{};
    ASSERT_EQ(coreAudio->AudioDeviceCreateIOProcID(aggregate, &Cycles::proc, &cycles, &ioProc), 0);
    ASSERT_EQ(coreAudio->AudioDeviceStart(aggregate, ioProc), 0);
    // Started after the device: captured all the same from the moment it plays.
    DetachedProcess late(
        pulsetest::playerCommand(pulsetest::writeTone(directory, 1318), "speaker"));
    ASSERT_TRUE(eventually([&] {
        const auto pids = pulsetest::playbackProcesses();
        return std::find(pids.begin(), pids.end(), late.pid()) != pids.end();
    }));
    // Counting from the moment the late player shows up makes sure that the 100 cycles (about 1 s)
    // checked cover its playback.
    const int playing = cycles.calls.load();
    EXPECT_TRUE(eventually([&] { return cycles.calls.load() >= playing + 100; }));
    ASSERT_EQ(coreAudio->AudioDeviceStop(aggregate, ioProc), 0);
    EXPECT_THAT(cycles.bufferCounts, ::testing::Each(1u));
    ASSERT_EQ(cycles.buffers.size(), 1u);
    // The last 24000 samples (0.5 s) all fall after the late player started.
    const std::vector<float> samples(cycles.buffers[0].end() - 24000, cycles.buffers[0].end());
    EXPECT_TRUE(pulsetest::toneLeftOut(samples, 48000, 733));
    EXPECT_TRUE(pulsetest::toneHeard(samples, 48000, 1318));
    EXPECT_EQ(coreAudio->AudioHardwareDestroyAggregateDevice(aggregate), 0);
    EXPECT_EQ(coreAudio->AudioHardwareDestroyProcessTap(tap), 0);
}

// Each bad request returns a status instead of throwing.
TEST_F(PulseCoreAudioTest, FailuresComeBackAsStatuses) {
    AudioObjectID object = 0;
    EXPECT_EQ(coreAudio->AudioHardwareCreateAggregateDevice(
                  {{"subdevices", {{{"uid", "no-such-source"}}}}}, &object),
              kAudioHardwareBadDeviceError);
    // A monitor is no input device.
    EXPECT_EQ(coreAudio->AudioHardwareCreateAggregateDevice(
                  {{"subdevices", {{{"uid", "speaker.monitor"}}}}}, &object),
              kAudioHardwareBadDeviceError);
    // An unknown tap uid is reported as a bad object, whereas an unknown source is reported as a
    // bad device.
    EXPECT_EQ(coreAudio->AudioHardwareCreateAggregateDevice({{"taps", {{{"uid", "no-such-tap"}}}}},
                                                            &object),
              kAudioHardwareBadObjectError);
    // Only an unmuted tap is supported; asking for muted is rejected as illegal.
    CATapDescription muted = CATapDescription::stereoGlobalTapButExcludeProcesses({});
    muted.muteBehavior = CATapMuteBehavior::muted;
    EXPECT_EQ(coreAudio->AudioHardwareCreateProcessTap(muted, &object),
              kAudioHardwareIllegalOperationError);
    std::uint32_t size = 0;
    // 424242 is an ID that no object has.
    EXPECT_EQ(coreAudio->AudioObjectGetPropertyDataSize(
                  424242, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0}, 0,
                  nullptr, &size),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(coreAudio->AudioObjectGetPropertyDataSize(
                  kAudioObjectSystemObject,
                  {fourCharCode("zzzz"), kAudioObjectPropertyScopeGlobal, 0}, 0, nullptr, &size),
              kAudioHardwareUnknownPropertyError);
    AudioDeviceIOProcID ioProc{};
    // The null client data is never used, because creation fails before any callback could run.
    EXPECT_EQ(coreAudio->AudioDeviceCreateIOProcID(424242, &Cycles::proc, nullptr, &ioProc),
              kAudioHardwareBadDeviceError);
}

TEST(PulseCoreAudioWithoutServer, EveryCallThatNeedsTheServerFailsWithNotRunning) {
    // backend() overwrites PULSE_SERVER for the whole process, so the old value is kept and put
    // back at the end.
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string restore = saved ? saved : "";
    std::shared_ptr<CoreAudio> coreAudio = backend("unix:/nonexistent/norvi-test-socket");
    std::uint32_t size = 0;
    EXPECT_EQ(coreAudio->AudioObjectGetPropertyDataSize(
                  kAudioObjectSystemObject,
                  {kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal, 0}, 0,
                  nullptr, &size),
              kAudioHardwareNotRunningError);
    AudioObjectID tap = 0;
    EXPECT_EQ(coreAudio->AudioHardwareCreateProcessTap(
                  CATapDescription::stereoGlobalTapButExcludeProcesses({}), &tap),
              kAudioHardwareNotRunningError);
    EXPECT_THROW(
        {
            try {
                // The helper turns a failing status into a HelperError, whose text names the call
                // and the selector and gives the status both in decimal and as four characters.
                audioObjectIDArray(*coreAudio, kAudioObjectSystemObject,
                                   kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
            } catch (const HelperError& error) {
                EXPECT_EQ(error.description(),
                          "AudioObjectGetPropertyDataSize(dev#) failed with OSStatus 1937010544 "
                          "('stop').");
                throw;
            }
        },
        HelperError);
    if (saved)
        ::setenv("PULSE_SERVER", restore.c_str(), 1);
}

}  // namespace
}  // namespace norvi::helper
