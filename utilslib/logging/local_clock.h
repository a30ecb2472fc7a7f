#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace UtilsLib {

// The local time of the log's records: what GetLocalTime returns, exact to the millisecond, for a
// fraction of its cost. Each call reads the system time (GetSystemTimePreciseAsFileTime where
// Windows has it, from Windows 8; GetSystemTimeAsFileTime before, as fine as GetLocalTime's own)
// and moves it by the time zone's offset. The offset is asked of the system
// (FileTimeToLocalFileTime) again whenever the system time's second is not the one it was last
// asked in: a change of time zone or of daylight saving shows from the next second on at the
// latest, and so does a clock set forwards or back.
//
// Thread safety: Now() from any number of threads at once.
class LocalClock {
public:
    using ReadSystemTime = VOID(WINAPI*)(LPFILETIME systemTime);
    using SystemToLocal = BOOL(WINAPI*)(const FILETIME* systemTime, LPFILETIME localTime);

    // The system's own calls. Constant-initialised: a clock that is a static is usable before
    // any constructor of the process runs and never destroyed.
    constexpr LocalClock() noexcept : readSystemTime(nullptr), systemToLocal(nullptr), cached(kNothingCached) {}
    // Stand-ins for the two system calls, for tests.
    LocalClock(ReadSystemTime readTime, SystemToLocal toLocal) noexcept
        : readSystemTime(readTime), systemToLocal(toLocal), cached(kNothingCached) {}
    LocalClock(const LocalClock&) = delete;
    LocalClock& operator=(const LocalClock&) = delete;

    // The process's clock, the system's own.
    static LocalClock& System();

    // Returns the local time now, its day of the week included.
    SYSTEMTIME Now();

    // Returns the calendar time of a count of 100-nanosecond intervals since 1601-01-01, as
    // FileTimeToSystemTime gives it for every count below 2^63.
    static SYSTEMTIME ToSystemTime(ULONGLONG ticks);

private:
    // The cache is one word, so that a reader never mixes the halves of two writers': the
    // second since 1601 that the offset was asked in, and the offset in seconds, biased.
    static constexpr int kOffsetBits = 24;
    static constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
    static constexpr std::int64_t kOffsetBias = std::int64_t{1} << (kOffsetBits - 1);
    // A second no system time reaches (2^63 ticks are fewer than 2^40 seconds).
    static constexpr std::uint64_t kNothingCached = ~std::uint64_t{0};

    // Asks the system for the offset at this time; caches it for its second when it is whole
    // seconds (every zone's is). Returns it in ticks, 0 when the system cannot say.
    LONGLONG DeriveOffset(const FILETIME& systemTime, ULONGLONG second);

    // Null: the system's own; the precise call is looked up on first use.
    std::atomic<ReadSystemTime> readSystemTime;
    const SystemToLocal systemToLocal;
    std::atomic<std::uint64_t> cached;
};

static_assert(std::is_trivially_destructible<LocalClock>::value,
              "the process's clock is never torn down: a record logged at exit still reads it");

}  // namespace UtilsLib
