#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

namespace UtilsLib {

// Sleeping and calendar time behind an interface, so that callers need not call the system.
// Thread safety: implementations hold no state; any thread may call them at any time.
class ITimeServiceImpl {
public:
    // Sleeps for the given milliseconds; 0 gives up the rest of the time slice.
    virtual void Sleep(DWORD milliseconds) = 0;
    // Sleeps, alertably when asked; answers 0, or WAIT_IO_COMPLETION when a queued call or
    // an I/O completion ended the sleep early.
    virtual DWORD SleepEx(DWORD milliseconds, bool alertable) = 0;
    // Seconds since 1970-01-01 00:00:00 UTC.
    virtual std::int64_t Now() = 0;
    virtual ~ITimeServiceImpl() = default;
};

// The system's own calls.
class TimeServiceImpl final : public ITimeServiceImpl {
public:
    void Sleep(DWORD milliseconds) override;
    DWORD SleepEx(DWORD milliseconds, bool alertable) override;
    std::int64_t Now() override;
};

// The process-wide instance: created by a static initialiser before the entry point and
// released at exit. A worker thread that sleeps through it must be stopped before the
// process exits.
extern std::shared_ptr<ITimeServiceImpl> TimeService;

}  // namespace UtilsLib
