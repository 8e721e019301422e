/*
 * Stands in for the screen-capture permission calls and the main display lookup during simulation,
 * answering from the scenario's "coreGraphics" section. makeSimulatedCoreGraphics reads the three
 * answers once, defaulting to granted, granted and display 1, and the object returns the same
 * answer on every call. Each permission call records its answer with the scenario's recorder when
 * there is one, then waits on its own delay site from the scenario's timing. The display lookup
 * neither records nor waits.
 */
#include "audio-helper/core/platform/core_graphics.h"

#include <cstdint>

#include "support/simulation/scenario.h"

namespace norvi::helper {
namespace {

class SimulatedCoreGraphics final : public CoreGraphics {
public:
  SimulatedCoreGraphics(bool preflight, bool request, std::uint32_t mainDisplay,
                        std::shared_ptr<simulation::CallRecorder> recorder,
                        const simulation::Timing& timing)
      : preflight_(preflight),
        request_(request),
        mainDisplay_(mainDisplay),
        recorder_(std::move(recorder)),
        preflightDelays_(timing.site("coreGraphics.CGPreflightScreenCaptureAccess")),
        requestDelays_(timing.site("coreGraphics.CGRequestScreenCaptureAccess")) {}

  bool CGPreflightScreenCaptureAccess() override {
      // The call is recorded before the delay, so it shows in the record while it is still
      // waiting.
      record("CGPreflightScreenCaptureAccess", preflight_);
      preflightDelays_->wait();
      return preflight_;
    }

    bool CGRequestScreenCaptureAccess() override {
        record("CGRequestScreenCaptureAccess", request_);
        requestDelays_->wait();
        return request_;
    }

    std::uint32_t CGMainDisplayID() override { return mainDisplay_; }

private:
    void record(const char* call, bool answer) {
        // Without a recorder the calls are still answered but leave no trace.
        if (recorder_) recorder_->record(call, {{"result", answer}});
    }

    bool preflight_;
    bool request_;
    std::uint32_t mainDisplay_;
    std::shared_ptr<simulation::CallRecorder> recorder_;
    std::shared_ptr<simulation::DelaySite> preflightDelays_;
    std::shared_ptr<simulation::DelaySite> requestDelays_;
};

}  // namespace

std::unique_ptr<CoreGraphics> makeSimulatedCoreGraphics(const simulation::Scenario& scenario) {
    const nlohmann::json& section = scenario.section("coreGraphics");
    // Only these three keys are read below.
    simulation::requireKnownKeys(section, {"preflightScreenCaptureAccess", "requestScreenCaptureAccess", "mainDisplayID"},
                                 "coreGraphics");
    return std::make_unique<SimulatedCoreGraphics>(
        simulation::boolValue(section, "preflightScreenCaptureAccess", true, "coreGraphics"),
        simulation::boolValue(section, "requestScreenCaptureAccess", true, "coreGraphics"),
        static_cast<std::uint32_t>(
            simulation::integerValue(section, "mainDisplayID", 1, 0, UINT32_MAX, "coreGraphics")),
        scenario.recorder(), scenario.timing());
}

}  // namespace norvi::helper
