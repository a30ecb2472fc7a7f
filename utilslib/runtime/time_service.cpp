#include "utilslib/runtime/time_service.h"

#include <windows.h>

#include <ctime>

#include "utilslib/runtime/no_destructor.h"

namespace UtilsLib {
namespace {

// Built on first use and never destroyed: nothing to allocate, so nothing to fail, and nothing for
// the exit to tear down under a worker that still sleeps in it.
ITimeServiceImpl& SystemTimeService() {
    static NoDestructor<TimeServiceImpl> service;
    return *service;
}

}  // namespace

TimeServiceHandle TimeService;

ITimeServiceImpl& TimeServiceHandle::Get() const {
    if (ITimeServiceImpl* installed = standIn.load(std::memory_order_acquire)) return *installed;
    return SystemTimeService();
}

void TimeServiceImpl::Sleep(unsigned long milliseconds) { ::Sleep(milliseconds); }

unsigned long TimeServiceImpl::SleepEx(unsigned long milliseconds, bool alertable) {
    return ::SleepEx(milliseconds, alertable ? TRUE : FALSE);
}

std::int64_t TimeServiceImpl::Now() { return _time64(nullptr); }

}  // namespace UtilsLib
