#include "utilslib/runtime/time_service.h"

#include <ctime>

namespace UtilsLib {

std::shared_ptr<ITimeServiceImpl> TimeService = std::make_shared<TimeServiceImpl>();

void TimeServiceImpl::Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

DWORD TimeServiceImpl::SleepEx(DWORD milliseconds, bool alertable) {
    return ::SleepEx(milliseconds, alertable ? TRUE : FALSE);
}

std::int64_t TimeServiceImpl::Now() { return _time64(nullptr); }

}  // namespace UtilsLib
