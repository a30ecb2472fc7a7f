#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/settings/live_reg_settings.h"

namespace UtilsLib {
namespace {

const DWORD kWaitTimeoutMs = 500;
const LONGLONG kRefreshIntervalMs = 20000;
// The closest that two passes may follow each other, however often the semaphore is released:
// another process may have made it first with a large count and release it in a loop.
const LONGLONG kMinPassIntervalMs = 50;

}  // namespace

void LiveRegSettings::Run() { RunRefreshLoop(&::GetTickCount64, &::Sleep); }

void LiveRegSettings::RunRefreshLoop(TickSource readTick, PauseFunction pause) {
    if (stopRequested) return;

    // Starts at 0, not at the current tick: the first pass refreshes once the system has been
    // up for 20 s.
    LONGLONG lastRefreshTick = 0;
    // Where the previous pass ended; the first pass is never held back.
    LONGLONG lastPassTick = -kMinPassIntervalMs;
    for (;;) {
        ThreadActivityRegistry::Touch(threadId);
        // The semaphore lets another process cut the wait short; it never forces a refresh.
        if (::WaitForSingleObject(driveTestSemaphore.Get(), kWaitTimeoutMs) == WAIT_FAILED) {
            // Without a semaphore every wait fails at once: pause as long as the wait would have.
            pause(kWaitTimeoutMs);
        }
        const LONGLONG tick = static_cast<LONGLONG>(readTick());
        const LONGLONG sinceLastPass = tick - lastPassTick;
        LONGLONG heldBackMs = 0;
        if (sinceLastPass < kMinPassIntervalMs) {
            heldBackMs = kMinPassIntervalMs - (sinceLastPass < 0 ? 0 : sinceLastPass);
            pause(static_cast<DWORD>(heldBackMs));
        }
        lastPassTick = tick + heldBackMs;
        if (tick >= lastRefreshTick + kRefreshIntervalMs) {
            lastRefreshTick = tick;  // the tick read before the refresh
            try {
                Refresh();
            } catch (...) {
                // A listener threw. The other listeners have run and the values read stay stored,
                // as for any caller of Refresh(); the thread goes on reading the registry.
            }
        }
        if (stopRequested) return;
    }
}

}  // namespace UtilsLib
