#include "utilslib/logging/local_clock.h"

namespace UtilsLib {
namespace {

const ULONGLONG kTicksPerSecond = 10000000;
const DWORD kTicksPerMillisecond = 10000;
const ULONGLONG kSecondsPerDay = 86400;
// 1601-01-01, day 0 of the system's count, was a Monday.
const DWORD kFirstDayOfWeek = 1;
// Days from 0000-03-01 of the proleptic Gregorian calendar, where the civil-date arithmetic
// counts from, to 1601-01-01.
const DWORD kDaysBefore1601 = 584694;

// Constant-initialised, never destroyed: see the class.
LocalClock systemClock;

ULONGLONG Ticks(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// GetSystemTimePreciseAsFileTime reads the time to well below a millisecond, and costs far less
// than GetLocalTime under Wine; it exists from Windows 8. Before, GetSystemTimeAsFileTime moves
// with the system's tick, as GetLocalTime does.
LocalClock::ReadSystemTime SystemTimeCall() {
    const HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
    const FARPROC precise = kernel != nullptr ? ::GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
    if (precise == nullptr) return &::GetSystemTimeAsFileTime;
    return reinterpret_cast<LocalClock::ReadSystemTime>(reinterpret_cast<void*>(precise));
}

}  // namespace

LocalClock& LocalClock::System() { return systemClock; }

SYSTEMTIME LocalClock::Now() {
    ReadSystemTime read = readSystemTime.load(std::memory_order_relaxed);
    if (read == nullptr) {
        // Threads that race here each look it up and store the same answer.
        read = SystemTimeCall();
        readSystemTime.store(read, std::memory_order_relaxed);
    }
    FILETIME now;
    read(&now);
    const ULONGLONG ticks = Ticks(now);
    const ULONGLONG second = ticks / kTicksPerSecond;

    const std::uint64_t entry = cached.load(std::memory_order_relaxed);
    const LONGLONG offset = (entry >> kOffsetBits) == second
                                ? (static_cast<LONGLONG>(entry & kOffsetMask) - kOffsetBias) *
                                      static_cast<LONGLONG>(kTicksPerSecond)
                                : DeriveOffset(now, second);
    return ToSystemTime(ticks + static_cast<ULONGLONG>(offset));
}

LONGLONG LocalClock::DeriveOffset(const FILETIME& systemTime, ULONGLONG second) {
    FILETIME local;
    const BOOL converted = systemToLocal != nullptr ? systemToLocal(&systemTime, &local)
                                                    : ::FileTimeToLocalFileTime(&systemTime, &local);
    // Only at the ends of the calendar: the time is shown as the system's.
    if (!converted) return 0;
    const LONGLONG offset = static_cast<LONGLONG>(Ticks(local) - Ticks(systemTime));
    const LONGLONG offsetSeconds = offset / static_cast<LONGLONG>(kTicksPerSecond);
    // Kept only when the word holds it exactly; otherwise asked again at each call, and still exact.
    if (offsetSeconds * static_cast<LONGLONG>(kTicksPerSecond) == offset && offsetSeconds > -kOffsetBias &&
        offsetSeconds < kOffsetBias) {
        // Racing writers each store an offset right for their own second: either may stay.
        cached.store((second << kOffsetBits) | static_cast<std::uint64_t>(offsetSeconds + kOffsetBias),
                     std::memory_order_relaxed);
    }
    return offset;
}

SYSTEMTIME LocalClock::ToSystemTime(ULONGLONG ticks) {
    const ULONGLONG seconds = ticks / kTicksPerSecond;
    const DWORD subsecond = static_cast<DWORD>(ticks - seconds * kTicksPerSecond);
    const DWORD days = static_cast<DWORD>(seconds / kSecondsPerDay);
    DWORD secondOfDay = static_cast<DWORD>(seconds - static_cast<ULONGLONG>(days) * kSecondsPerDay);

    SYSTEMTIME time;
    time.wMilliseconds = static_cast<WORD>(subsecond / kTicksPerMillisecond);
    time.wHour = static_cast<WORD>(secondOfDay / 3600);
    secondOfDay %= 3600;
    time.wMinute = static_cast<WORD>(secondOfDay / 60);
    time.wSecond = static_cast<WORD>(secondOfDay % 60);
    time.wDayOfWeek = static_cast<WORD>((days + kFirstDayOfWeek) % 7);

    // The civil date of a day count, in eras of 400 years that begin on 1 March, so that the
    // leap day falls at the end of each year (H. Hinnant's days-to-civil arithmetic).
    const DWORD fromMarch = days + kDaysBefore1601;
    const DWORD era = fromMarch / 146097;
    const DWORD dayOfEra = fromMarch - era * 146097;
    const DWORD yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const DWORD dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const DWORD monthFromMarch = (5 * dayOfYear + 2) / 153;
    time.wDay = static_cast<WORD>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    time.wMonth = static_cast<WORD>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    time.wYear = static_cast<WORD>(yearOfEra + era * 400 + (time.wMonth <= 2 ? 1 : 0));
    return time;
}

}  // namespace UtilsLib
