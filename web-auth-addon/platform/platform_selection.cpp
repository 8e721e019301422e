// Which platform stands behind appKit() and authenticationServices(): decided once, from
// NORVI_SIMULATION, as the programs decide theirs.
#include <cstdlib>

#include "web-auth-addon/platform/app_kit.h"
#include "web-auth-addon/platform/authentication_services.h"
#include "web-auth-addon/platform/simulated_platform.h"
#ifdef __linux__
#include "web-auth-addon/platform/linux_platform.h"
#endif

namespace norvi::webauth {
namespace {

bool simulationSelected() {
#ifdef __linux__
    // On the first call the variable is read and cached. Its mere presence selects the simulation,
    // even when it is empty. Off Linux the simulation is always chosen.
    static const bool selected = std::getenv("NORVI_SIMULATION") != nullptr;
    return selected;
#else
    return true;
#endif
}

}  // namespace

void selectPlatform() {
    // Only the simulation needs loading; the Linux platform has nothing to load.
    if (simulationSelected())
        simulated::loadSimulation();
}

AppKit& appKit() {
#ifdef __linux__
    if (!simulationSelected())
        return linux_platform::appKit();
#endif
    // Both accessors fall back to the simulation whenever the Linux platform is not chosen.
    return simulated::appKit();
}

AuthenticationServices& authenticationServices() {
#ifdef __linux__
    if (!simulationSelected())
        return linux_platform::authenticationServices();
#endif
    return simulated::authenticationServices();
}

}  // namespace norvi::webauth
