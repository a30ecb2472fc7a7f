#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/settings/live_reg_settings.h"

namespace UtilsLib {
namespace {

const DWORD kWaitTimeoutMs = 500;
const LONGLONG kRefreshIntervalMs = 20000;

}  // namespace

void LiveRegSettings::Run() { RunRefreshLoop(&::GetTickCount64); }

void LiveRegSettings::RunRefreshLoop(TickSource readTick) {
    if (stopRequested) return;

    // Starts at 0, not at the current tick: the first pass refreshes once the system has been
    // up for 20 s.
    LONGLONG lastRefreshTick = 0;
    for (;;) {
        ThreadActivityRegistry::Touch(threadId);
        // The semaphore lets another process cut the wait short; it never forces a refresh.
        if (::WaitForSingleObject(driveTestSemaphore.Get(), kWaitTimeoutMs) == WAIT_FAILED) {
            // Without a semaphore every wait fails at once; pace the loop all the same.
            ::Sleep(kWaitTimeoutMs);
        }
        const LONGLONG tick = static_cast<LONGLONG>(readTick());
        if (tick >= lastRefreshTick + kRefreshIntervalMs) {
            lastRefreshTick = tick;  // the tick read before the refresh
            try {
                Refresh();
            } catch (...) {
                // A listener threw. That ends this refresh, as for any caller of Refresh(); the
                // values read stay stored and the thread goes on reading the registry.
            }
        }
        if (stopRequested) return;
    }
}

}  // namespace UtilsLib
