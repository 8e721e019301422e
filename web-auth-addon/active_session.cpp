/*
 * Keeps the one running session in a global slot, numbering each placed record and keeping the
 * event loop alive until releaseActiveSession empties the slot.
 */
#include "web-auth-addon/active_session.h"

#include "web-auth-addon/platform/main_queue.h"
#include "web-auth-addon/presentation_context.h"

namespace norvi::webauth {

std::unique_ptr<ActiveSession> active_session;

std::uint64_t placeActiveSession(std::unique_ptr<ActiveSession> record) {
    static std::uint64_t lastSerial = 0;
    // Pre-increment makes the first serial 1, so 0 marks a record never placed.
    record->serial = ++lastSerial;
    active_session = std::move(record);
    MainQueue::holdEventLoop(true);
    return active_session->serial;
}

ReleasedSession releaseActiveSession() {
    // Moving out leaves the slot empty.
    ReleasedSession released{std::move(active_session), nullptr};
    MainQueue::holdEventLoop(false);
    released.authSession = std::move(released.record->authSession);
    released.record->presentationContext.reset();
    return released;
}

}  // namespace norvi::webauth
