/*
 * Builds the platform services the helper runs on: either all simulated from one scenario, or
 * backed by the audio server through one shared link. makeHelperPlatform picks the simulated set
 * whenever NORVI_SIMULATION is set at all, even to an empty value.
 */
#include "audio-helper/core/platform/helper_platform.h"

#include <cstdlib>

#include "audio-helper/core/platform/pulse_core_graphics.h"
#include "audio-helper/screencapturekit/platform/screencapturekit_pulse.h"
#include "audio-helper/screencapturekit/platform/screencapturekit_simulated.h"
#include "audio-helper/tap/platform/core_audio_pulse.h"

namespace norvi::helper {

HelperPlatform makeSimulatedHelperPlatform(std::shared_ptr<const simulation::Scenario> scenario) {
    HelperPlatform platform;
    platform.operatingSystem = makeSimulatedOperatingSystem(*scenario);
    platform.coreGraphics = makeSimulatedCoreGraphics(*scenario);
    platform.coreAudio = makeSimulatedCoreAudio(*scenario);
    platform.screenCaptureKit = makeSimulatedScreenCaptureKit(*scenario);
    // The scenario is moved in last, because each maker above dereferences it, and moving it first
    // would hand them a null pointer.
    platform.scenario = std::move(scenario);
    return platform;
}

HelperPlatform makePulseHelperPlatform() {
    // One link is shared by the graphics, audio and capture services, so all three work through
    // the same server link.
    auto link = std::make_shared<pulse::PulseServerLink>();
    HelperPlatform platform;
    // The audio server's capture stands in for process taps and the microphone watch.
    platform.operatingSystem = makeLinuxOperatingSystem();
    platform.coreGraphics = makePulseCoreGraphics(link);
    platform.coreAudio = makePulseCoreAudio(link);
    platform.screenCaptureKit = makePulseScreenCaptureKit(link);
    // Only the audio-server set fills abandonWaits.
    platform.abandonWaits = pulse::abandonServerWaits;
    return platform;
}

HelperPlatform makeHelperPlatform() {
    if (std::getenv("NORVI_SIMULATION") == nullptr) {
        return makePulseHelperPlatform();
    }
    // The scenario is read outside the try, so a failure while reading it is not passed through
    // unusable, while a failure while building the platform is.
    std::shared_ptr<const simulation::Scenario> scenario = simulation::scenarioFromEnvironment();
    try {
        return makeSimulatedHelperPlatform(scenario);
    } catch (const simulation::ScenarioError& error) {
        throw scenario->unusable(error);
    }
}

}  // namespace norvi::helper
