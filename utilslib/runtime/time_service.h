#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace UtilsLib {

// Sleeping and calendar time behind an interface, so that callers need not call the system.
// Thread safety: implementations hold no state; any thread may call them at any time.
class ITimeServiceImpl {
public:
    // Sleeps for the given milliseconds; 0 gives up the rest of the time slice.
    virtual void Sleep(unsigned long milliseconds) = 0;
    // Sleeps, alertably when asked; returns 0, or WAIT_IO_COMPLETION when a queued call or
    // an I/O completion ended the sleep early.
    virtual unsigned long SleepEx(unsigned long milliseconds, bool alertable) = 0;
    // Seconds since 1970-01-01 00:00:00 UTC.
    virtual std::int64_t Now() = 0;
    virtual ~ITimeServiceImpl() = default;
};

// The system's own calls.
class TimeServiceImpl final : public ITimeServiceImpl {
public:
    void Sleep(unsigned long milliseconds) override;
    unsigned long SleepEx(unsigned long milliseconds, bool alertable) override;
    std::int64_t Now() override;
};

// The process-wide time service, reached as TimeService->Sleep(100): a stand-in when one is
// installed, otherwise the system's own TimeServiceImpl, built on first use and never destroyed
// (NoDestructor). The work at the process's end (ProcessEnd) calls the system itself, never this
// service, whose first use takes the runtime's lock for statics.
//
// The handle itself is initialised as a constant, before any code of the process runs, and has
// nothing to destroy: a worker started from a static constructor that runs before this library's
// own, or still running while the statics are destroyed at exit, finds the service all the same.
// A global rather than a NoDestructor, because its name and its stand-in (Install) are what
// programs and their tests call.
//
// Thread safety: any thread may use the service at any time, also while a stand-in is installed
// or removed; a caller gets the stand-in or the system's own, whole.
class TimeServiceHandle {
public:
    constexpr TimeServiceHandle() noexcept : standIn(nullptr) {}

    TimeServiceHandle(const TimeServiceHandle&) = delete;
    TimeServiceHandle& operator=(const TimeServiceHandle&) = delete;

    ITimeServiceImpl& Get() const;
    ITimeServiceImpl* operator->() const { return &Get(); }
    ITimeServiceImpl& operator*() const { return Get(); }

    // Puts a stand-in (a test's clock) in place of the system's own; nullptr puts the system's
    // own back. The stand-in must outlive every call made through it: remove it only once
    // nothing can still be sleeping in it.
    void Install(ITimeServiceImpl* standInService) { standIn.store(standInService, std::memory_order_release); }

private:
    std::atomic<ITimeServiceImpl*> standIn;  // null: the system's own
};

static_assert(std::is_trivially_destructible<TimeServiceHandle>::value,
              "the handle must outlive every static: nothing of it may be destroyed at exit");

extern TimeServiceHandle TimeService;

}  // namespace UtilsLib
