/*
 * Builds the engine's platform: its operating-system, speech, audio-conversion and translation
 * backends. Without NORVI_SIMULATION in the environment it uses the Linux backends. With it, each
 * backend is made from one scenario read from the environment, and the platform keeps that
 * scenario.
 */
#include "apple-engine/platform/engine_platform.h"

#include <cstdlib>

#include "apple-engine/platform/audio_conversion_linear.h"
#include "apple-engine/platform/audio_conversion_simulated.h"
#include "apple-engine/platform/speech_pocketsphinx.h"
#include "apple-engine/platform/speech_simulated.h"
#include "apple-engine/platform/translation_apertium.h"
#include "apple-engine/platform/translation_simulated.h"

namespace norvi::engine {

EnginePlatform makeSimulatedEnginePlatform(std::shared_ptr<const simulation::Scenario> scenario) {
    EnginePlatform platform;
    platform.operatingSystem = makeSimulatedOperatingSystem(*scenario);
    platform.speech = makeSimulatedSpeech(*scenario);
    platform.audioConversion = makeSimulatedAudioConversion(*scenario);
    platform.translation = makeSimulatedTranslation(*scenario);
    // Moved only after the four factories above have dereferenced it.
    platform.scenario = std::move(scenario);
    return platform;
}

EnginePlatform makeLinuxEnginePlatform() {
    EnginePlatform platform;
    platform.operatingSystem = makeLinuxOperatingSystem();
    platform.speech = makePocketsphinxSpeech();
    platform.audioConversion = makeLinearAudioConversion();
    platform.translation = makeApertiumTranslation();
    return platform;
}

EnginePlatform makeEnginePlatform() {
    if (std::getenv("NORVI_SIMULATION") == nullptr) {
        return makeLinuxEnginePlatform();
    }
    std::shared_ptr<const simulation::Scenario> scenario = simulation::scenarioFromEnvironment();
    try {
        return makeSimulatedEnginePlatform(scenario);
    } catch (const simulation::ScenarioError& error) {
        throw scenario->unusable(error);
    }
}

}  // namespace norvi::engine
