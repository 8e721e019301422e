#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "audio-helper/core/command_options.h"
#include "audio-helper/core/pcm_json_line_writer.h"
#include "audio-helper/tap/microphone_selection.h"
#include "audio-helper/tap/platform/core_audio.h"
#include "support/one_shot.h"

namespace norvi::helper {

// Thrown by start() when a termination signal ends the wait for the device's start: not a
// failure, the run stops in order. What was created stays for stop() to release.
struct StartGivenUp {};

// What the computer plays, captured through a private global process tap wrapped in a private
// aggregate device (with the chosen microphone as a sub-device when one is asked for), and
// handed to the writer one IO cycle at a time. The owner calls stop() before letting it go.
class ProcessTapProbe {
  public:
    ProcessTapProbe(std::shared_ptr<CoreAudio> coreAudio,
                    std::shared_ptr<PcmJsonLineWriter> streamWriter);
    ~ProcessTapProbe() = default;
    ProcessTapProbe(const ProcessTapProbe&) = delete;
    ProcessTapProbe& operator=(const ProcessTapProbe&) = delete;

    // Throws HelperError, or StartGivenUp; what was created before a failure stays for stop() to
    // release.
    void start(const CommandOptions& options);
    // Releases whatever exists, in reverse order of creation; safe in any state, any number of
    // times.
    void stop();

    const std::optional<AudioStreamBasicDescription>& tapFormat() const { return tapFormat_; }

    // Returns once the started device has stopped running by itself (the system took it away:
    // on Linux, an audio server that went away and did not come back). Await it on a strand;
    // cancelling the wait ends it at once.
    asio::awaitable<void> waitUntilDeviceStops();

  private:
    void readMixFormat();
    void startAudioDevice(AudioDeviceIOProcID ioProcID, double timeoutSeconds);
    void recordInput(const AudioBufferList& input);
    static OSStatus processTapIOProc(AudioObjectID device, const AudioTimeStamp* now,
                                     const AudioBufferList* input, const AudioTimeStamp* inputTime,
                                     AudioBufferList* output, const AudioTimeStamp* outputTime,
                                     void* clientData);
    static OSStatus deviceAliveListener(AudioObjectID device, std::uint32_t numberAddresses,
                                        const AudioObjectPropertyAddress* addresses,
                                        void* clientData);

    // What the device's callbacks reach the probe through. stop() closes it once the device's
    // stop has returned and before anything is released, so a callback the device still makes
    // (after a teardown call that failed) reaches nothing; a gate the device may still call is
    // never freed.
    struct CallbackGate {
        std::mutex lock;
        ProcessTapProbe* probe = nullptr;
    };
    void closeGate(bool deviceMayStillCall);

    std::shared_ptr<CoreAudio> coreAudio_;
    std::shared_ptr<CallbackGate> gate_;
    bool listeningToDevice_ = false;
    OneShot<bool> deviceStopped_;
    AudioObjectID aggregateDeviceID_ = kAudioObjectUnknown;
    std::optional<AudioDeviceIOProcID> ioProcID_;
    std::optional<double> mixSampleRate_;
    std::vector<AudioStreamBasicDescription> mixStreamFormats_;
    const std::shared_ptr<PcmJsonLineWriter> streamWriter_;
    std::optional<AudioStreamBasicDescription> tapFormat_;
    AudioObjectID tapObjectID_ = kAudioObjectUnknown;
    // Used only on the IO thread.
    InputStreamMixer mixer_;
};

// The process objects the tap leaves out: the helper's, its parent's, every "--exclude-pid"
// and every process whose bundle ID is an "--exclude-bundle-id", in order, without duplicates.
std::vector<AudioObjectID> excludedGlobalTapProcessIDs(CoreAudio& coreAudio,
                                                       const CommandOptions& options);

// The aggregate device description: five keys, seven with a microphone.
CFDictionary aggregateDeviceDescription(const std::string& tapUUID,
                                        const std::optional<InputDevice>& microphone);

}  // namespace norvi::helper
