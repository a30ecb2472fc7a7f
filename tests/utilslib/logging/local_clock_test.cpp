#include "utilslib/logging/local_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utilslib/logging/log_record.h"

using UtilsLib::FormatTimestamp;
using UtilsLib::LocalClock;

namespace {

const ULONGLONG kTicksPerSecond = 10000000;
const ULONGLONG kTicksPerMillisecond = 10000;
const LONGLONG kTicksPerMinute = 60 * 10000000LL;

ULONGLONG Ticks(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FileTime(ULONGLONG ticks) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

// The count of ticks of a calendar time, through the system's own conversion.
ULONGLONG TicksOf(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD milliseconds) {
    SYSTEMTIME time = {};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    time.wMilliseconds = milliseconds;
    FILETIME file;
    EXPECT_TRUE(::SystemTimeToFileTime(&time, &file)) << "not a calendar time";
    return Ticks(file);
}

// The system's conversion of a count of ticks; an all-zero time when it refuses the count.
SYSTEMTIME SystemsConversion(ULONGLONG ticks) {
    const FILETIME file = FileTime(ticks);
    SYSTEMTIME time = {};
    if (!::FileTimeToSystemTime(&file, &time)) return SYSTEMTIME{};
    return time;
}

// The fields in one line, day of the week included, for a message that shows where two differ.
std::string Text(const SYSTEMTIME& time) { return FormatTimestamp(time) + " day " + std::to_string(time.wDayOfWeek); }

bool Same(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wDayOfWeek == b.wDayOfWeek &&
           a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

TEST(LocalClockTest, ACountOfTicksBecomesTheCalendarTimeTheSystemGives) {
    const struct {
        const char* name;
        ULONGLONG ticks;
        const char* text;
    } kCases[] = {
        {"the first tick", 0, "01/01/1601 00:00:00.000"},
        {"the last tick of a millisecond", kTicksPerMillisecond - 1, "01/01/1601 00:00:00.000"},
        {"the last millisecond of a year", TicksOf(1999, 12, 31, 23, 59, 59, 999) + 9999, "31/12/1999 23:59:59.999"},
        {"a leap day of a year divisible by 400", TicksOf(2000, 2, 29, 12, 0, 0, 1), "29/02/2000 12:00:00.001"},
        {"the day after a leap day", TicksOf(2024, 2, 29, 23, 59, 59, 999) + kTicksPerMillisecond,
         "01/03/2024 00:00:00.000"},
        {"no leap day in a century year", TicksOf(1900, 2, 28, 23, 59, 59, 999) + kTicksPerMillisecond,
         "01/03/1900 00:00:00.000"},
        {"nor in 2100", TicksOf(2100, 2, 28, 23, 59, 59, 999) + kTicksPerMillisecond, "01/03/2100 00:00:00.000"},
        {"the record's example", TicksOf(2024, 3, 5, 9, 7, 2, 45), "05/03/2024 09:07:02.045"},
        {"the last calendar time", TicksOf(30827, 12, 31, 23, 59, 59, 999), "31/12/30827 23:59:59.999"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const SYSTEMTIME time = LocalClock::ToSystemTime(c.ticks);
        EXPECT_EQ(c.text, FormatTimestamp(time));
        EXPECT_TRUE(Same(SystemsConversion(c.ticks), time))
            << Text(SystemsConversion(c.ticks)) << " against " << Text(time);
    }
}

TEST(LocalClockTest, EveryDayFrom1601To2500IsConvertedAsTheSystemConvertsIt) {
    const ULONGLONG kTicksPerDay = 86400 * kTicksPerSecond;
    const ULONGLONG lastDay = TicksOf(2500, 12, 31, 0, 0, 0, 0) / kTicksPerDay;
    int mismatches = 0;
    for (ULONGLONG day = 0; day <= lastDay && mismatches < 5; ++day) {
        // A time of day that moves through the hours, seconds, milliseconds and ticks from day to
        // day, and the day's first and last tick.
        const ULONGLONG within = (day * 7919 % 86400) * kTicksPerSecond + (day * 37 % 10000000);
        for (ULONGLONG ticks : {day * kTicksPerDay, day * kTicksPerDay + within, (day + 1) * kTicksPerDay - 1}) {
            const SYSTEMTIME expected = SystemsConversion(ticks);
            const SYSTEMTIME converted = LocalClock::ToSystemTime(ticks);
            if (Same(expected, converted)) continue;
            ADD_FAILURE() << "tick " << ticks << ": the system gives " << Text(expected) << ", the clock "
                          << Text(converted);
            ++mismatches;
        }
    }
}

// The stand-ins: a system time and a zone's offset that the test sets, and a count of the
// offset's lookups. The system time is the thread's own, so that threads may each step theirs.
thread_local ULONGLONG systemTicks = 0;
LONGLONG (*zoneOffset)(ULONGLONG systemTicks) = nullptr;
LONGLONG fixedOffset = 0;
LONG offsetLookups = 0;
bool conversionFails = false;

VOID WINAPI ReadStandInTime(LPFILETIME time) { *time = FileTime(systemTicks); }

BOOL WINAPI StandInToLocal(const FILETIME* systemTime, LPFILETIME localTime) {
    ::InterlockedIncrement(&offsetLookups);
    if (conversionFails) return FALSE;
    const ULONGLONG ticks = Ticks(*systemTime);
    const LONGLONG offset = zoneOffset != nullptr ? zoneOffset(ticks) : fixedOffset;
    *localTime = FileTime(ticks + static_cast<ULONGLONG>(offset));
    return TRUE;
}

class StandInClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        systemTicks = TicksOf(2024, 3, 5, 9, 7, 2, 45);
        zoneOffset = nullptr;
        fixedOffset = 0;
        offsetLookups = 0;
        conversionFails = false;
    }

    LocalClock clock{&ReadStandInTime, &StandInToLocal};
};

TEST_F(StandInClockTest, TheTimeIsTheSystemTimeMovedByTheZonesOffset) {
    const struct {
        const char* name;
        LONGLONG offset;
        const char* local;
    } kCases[] = {
        {"UTC", 0, "05/03/2024 09:07:02.045"},
        {"two hours east", 120 * kTicksPerMinute, "05/03/2024 11:07:02.045"},
        {"five hours west", -300 * kTicksPerMinute, "05/03/2024 04:07:02.045"},
        {"half an hour", 330 * kTicksPerMinute, "05/03/2024 14:37:02.045"},
        {"into the next day", 885 * kTicksPerMinute, "05/03/2024 23:52:02.045"},
        {"the largest offset", 14 * 60 * kTicksPerMinute, "05/03/2024 23:07:02.045"},
        {"back into the day before", -10 * 60 * kTicksPerMinute, "04/03/2024 23:07:02.045"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        fixedOffset = c.offset;
        LocalClock fresh(&ReadStandInTime, &StandInToLocal);  // which asks for the offset afresh
        const SYSTEMTIME now = fresh.Now();
        EXPECT_EQ(c.local, FormatTimestamp(now));
        EXPECT_TRUE(Same(LocalClock::ToSystemTime(systemTicks + static_cast<ULONGLONG>(c.offset)), now));
    }
}

TEST_F(StandInClockTest, TheOffsetIsAskedOnceASecondAndEachMillisecondIsExact) {
    fixedOffset = 60 * kTicksPerMinute;
    const ULONGLONG start = TicksOf(2024, 3, 5, 9, 7, 2, 0);
    for (ULONGLONG millisecond = 0; millisecond < 3000; ++millisecond) {
        systemTicks = start + millisecond * kTicksPerMillisecond + 1234;
        const SYSTEMTIME now = clock.Now();
        ASSERT_TRUE(Same(LocalClock::ToSystemTime(systemTicks + 60 * kTicksPerMinute), now))
            << "at millisecond " << millisecond << ": " << Text(now);
    }
    EXPECT_EQ(3, offsetLookups) << "once in each of the three seconds";
}

TEST_F(StandInClockTest, AChangeOfZoneOrDaylightSavingShowsFromTheNextSecond) {
    fixedOffset = 60 * kTicksPerMinute;  // winter time
    systemTicks = TicksOf(2024, 3, 31, 0, 59, 59, 100);
    EXPECT_EQ("31/03/2024 01:59:59.100", FormatTimestamp(clock.Now()));

    fixedOffset = 120 * kTicksPerMinute;  // summer time, from now on
    systemTicks += 899 * kTicksPerMillisecond;
    (void)clock.Now();  // within the same second, either offset is right
    systemTicks += kTicksPerMillisecond;
    EXPECT_EQ("31/03/2024 03:00:00.000", FormatTimestamp(clock.Now())) << "the new offset did not show";

    // The zone changes (a traveller's laptop), and the clock is set back an hour: a second
    // already seen, asked about again.
    fixedOffset = -300 * kTicksPerMinute;
    systemTicks -= 3600 * kTicksPerSecond;
    EXPECT_EQ("30/03/2024 19:00:00.000", FormatTimestamp(clock.Now()));
}

TEST_F(StandInClockTest, AnOffsetOfPartSecondsIsAskedEachTimeAndStaysExact) {
    // No zone has one, but the conversion is the system's to answer.
    fixedOffset = 5 * static_cast<LONGLONG>(kTicksPerSecond) / 2;
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ("05/03/2024 09:07:04.545", FormatTimestamp(clock.Now()));
    }
    EXPECT_EQ(3, offsetLookups);
}

TEST_F(StandInClockTest, ATimeTheSystemCannotConvertIsShownAsTheSystemTime) {
    conversionFails = true;
    EXPECT_EQ("05/03/2024 09:07:02.045", FormatTimestamp(clock.Now()));
    conversionFails = false;
    fixedOffset = 60 * kTicksPerMinute;
    EXPECT_EQ("05/03/2024 10:07:02.045", FormatTimestamp(clock.Now())) << "the failure was kept for the second";
}

// An offset that differs from one second to the next, so that any mix of one second's offset
// with another's time shows.
LONGLONG OffsetOfTheSecond(ULONGLONG ticks) {
    return static_cast<LONGLONG>(ticks / kTicksPerSecond % 7) * 60 * kTicksPerMinute;
}

struct ThreadSteps {
    LocalClock* clock;
    ULONGLONG firstSecond;
    int mismatches;
};

DWORD WINAPI StepThroughSeconds(LPVOID parameter) {
    ThreadSteps& steps = *static_cast<ThreadSteps*>(parameter);
    for (ULONGLONG step = 0; step < 20000; ++step) {
        // Threads go back and forth over the same seconds, each at its own pace.
        systemTicks = (steps.firstSecond + step * 7 % 13) * kTicksPerSecond + step % 1000 * kTicksPerMillisecond;
        const SYSTEMTIME now = steps.clock->Now();
        const ULONGLONG expected = systemTicks + static_cast<ULONGLONG>(OffsetOfTheSecond(systemTicks));
        if (!Same(LocalClock::ToSystemTime(expected), now)) ++steps.mismatches;
    }
    return 0;
}

TEST_F(StandInClockTest, ThreadsInDifferentSecondsEachGetTheirOwnSecondsOffset) {
    zoneOffset = &OffsetOfTheSecond;
    const ULONGLONG base = TicksOf(2024, 3, 5, 9, 7, 0, 0) / kTicksPerSecond;
    std::vector<ThreadSteps> steps(4);
    std::vector<HANDLE> threads;
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i] = {&clock, base + i * 3, 0};
        HANDLE thread = ::CreateThread(nullptr, 0, &StepThroughSeconds, &steps[i], 0, nullptr);
        ASSERT_NE(nullptr, thread);
        threads.push_back(thread);
    }
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 60000))
        << "the threads did not finish";
    for (HANDLE thread : threads) ::CloseHandle(thread);
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(0, steps[i].mismatches) << "thread " << i;
}

TEST(SystemLocalClockTest, AgreesWithGetLocalTime) {
    // Read between two readings of GetLocalTime, the clock's minute is one of theirs: the
    // zone's offset is applied, and the precise time (or its fall-back) is the system's.
    SYSTEMTIME before;
    ::GetLocalTime(&before);
    const SYSTEMTIME now = LocalClock::System().Now();
    SYSTEMTIME after;
    ::GetLocalTime(&after);
    const std::string minute = FormatTimestamp(now).substr(0, 16);
    EXPECT_TRUE(minute == FormatTimestamp(before).substr(0, 16) || minute == FormatTimestamp(after).substr(0, 16))
        << FormatTimestamp(before) << " / " << FormatTimestamp(now) << " / " << FormatTimestamp(after);
    EXPECT_TRUE(now.wDayOfWeek == before.wDayOfWeek || now.wDayOfWeek == after.wDayOfWeek) << Text(now);
}

}  // namespace
