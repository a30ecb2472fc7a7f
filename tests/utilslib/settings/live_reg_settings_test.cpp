/*
 * Checks the process-wide settings against a registry that each test fills first. Values are
 * written before the first Instance() call, because building the settings reads them; a later
 * change is picked up through Refresh(). Lookups then go through the static GetValue(), whose
 * result and output variable are both checked. The listener test works on an OwnSettings object
 * instead of the shared one, and the last test makes the construction itself fail.
 */
#include "utilslib/settings/live_reg_settings.h"

#include <gtest/gtest.h>

#include <new>

#include "tests/support/allocation_failure.h"
#include "tests/support/registry_fixture.h"
#include "tests/utilslib/settings/settings_test_support.h"

using UtilsLib::LiveRegSettings;

namespace {

const char* const kWatchedNames[] = {
    "orvosvc_logging",
    "orvosvc_logging_verbose",
    "orvosvc_logging_fileio",
    "orvosvc_logging_trace",
    "orvosvc_logging_category",
    "orvosvc_disable_log_truncation",
    "orvosvc_drivetest_enabled",
    "orvosvc_drivetest_httpstatuscode",
    "orvosvc_drivetest_httpretryafter",
    "orvosvc_drivetest_rebase",
    "disable_udp",
    "orvosvc_drivetest_force_corrupt_payload_download",
    "stack_logging",
};
// Differs from every value the tests store, so a variable that still holds it was not written to.
const DWORD kSentinel = 0xDEADBEEF;

// GetValue returns false for every name and leaves the caller's variable alone.
template <size_t count>
void ExpectAbsent(const char* const (&names)[count]) {
    for (const char* name : names) {
        SCOPED_TRACE(name);
        DWORD value = kSentinel;
        EXPECT_FALSE(LiveRegSettings::GetValue(name, value));
        EXPECT_EQ(kSentinel, value);
    }
}

// Each test runs in a process of its own: the process-wide settings start out unbuilt.
using LiveRegSettingsTest = RegistryTest;

TEST_F(LiveRegSettingsTest, InstanceIsBuiltOnceAndReadsTheRegistryWhileBuilt) {
    SetDword("orvosvc_logging", 3);

    LiveRegSettings* settings = LiveRegSettings::Instance();
    EXPECT_EQ(settings, LiveRegSettings::Instance());

    DWORD value = kSentinel;
    EXPECT_TRUE(LiveRegSettings::GetValue("orvosvc_logging", value));
    EXPECT_EQ(3u, value);
}

TEST_F(LiveRegSettingsTest, WatchesExactlyTheThirteenNames) {
    DWORD expected = 100;
    // Each name gets its own number, 100 for the first up to 112 for the thirteenth, so a value
    // filed under the wrong name shows up as a mismatch.
    for (const char* name : kWatchedNames) SetDword(name, expected++);
    SetDword("not_watched", 1);
    LiveRegSettings::Instance();

    expected = 100;
    for (const char* name : kWatchedNames) {
        SCOPED_TRACE(name);
        DWORD value = kSentinel;
        EXPECT_TRUE(LiveRegSettings::GetValue(name, value));
        EXPECT_EQ(expected++, value);
    }
}

TEST_F(LiveRegSettingsTest, LookupOfAnUnwatchedNameAnswersFalseAndAddsNothing) {
    SetDword("not_watched", 1);
    // Registry value names ignore case, so this also provides a value for "orvosvc_logging". The
    // differently cased lookups below must therefore fail on the name comparison, not for want of
    // a value.
    SetDword("Orvosvc_Logging", 1);
    const char* const kUnwatched[] = {"not_watched", "Orvosvc_Logging", "ORVOSVC_LOGGING", "", "orvosvc_logging "};
    ExpectAbsent(kUnwatched);
    // Had a lookup entered the name, this refresh would have read it from the registry.
    LiveRegSettings::Instance()->Refresh();
    ExpectAbsent(kUnwatched);
}

TEST_F(LiveRegSettingsTest, WithTheKeyMissingEveryNameIsAbsent) { ExpectAbsent(kWatchedNames); }

TEST_F(LiveRegSettingsTest, CreatesTheNamedSemaphoreEmptyWithRoomForOne) {
    LiveRegSettings::Instance();

    HANDLE semaphore = ::OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, "orvq_drivetest_sm");
    ASSERT_NE(nullptr, semaphore);
    LONG previous = -1;
    // The previous count of 0 shows that the semaphore was created empty. This release raises it
    // to 1, its maximum, so the next one must fail with ERROR_TOO_MANY_POSTS.
    EXPECT_TRUE(::ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(0, previous);
    EXPECT_FALSE(::ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_POSTS), ::GetLastError());
    ::CloseHandle(semaphore);
}

TEST_F(LiveRegSettingsTest, AddChangeListenerTakesOnlyWatchedNames) {
    OwnSettings settings;
    CallLog log;
    EXPECT_TRUE(settings.AddChangeListener("disable_udp", log.Listener("a")));
    EXPECT_FALSE(settings.AddChangeListener("not_watched", log.Listener("b")));
    EXPECT_FALSE(settings.AddChangeListener("DISABLE_UDP", log.Listener("c")));

    SetDword("disable_udp", 1);
    SetDword("not_watched", 1);
    // To the registry this is the same value as "disable_udp", written again with the same 1. The
    // refresh thus sees one change, and only listener "a" was accepted to hear of it.
    SetDword("DISABLE_UDP", 1);
    settings.Refresh();
    EXPECT_EQ(std::vector<std::string>{"a:disable_udp"}, log.calls);
}

TEST_F(LiveRegSettingsTest, AFailedConstructionLeavesNothingAndTheNextCallTriesAgain) {
    SetDword("orvosvc_logging", 9);
    // Counted before the first Instance() call, so that whatever a failed construction opens and
    // does not close raises the later count.
    const DWORD handlesBefore = [] {
        DWORD count = 0;
        ::GetProcessHandleCount(::GetCurrentProcess(), &count);
        return count;
    }();

    // Memory runs out at each allocation of the construction in turn, until one succeeds.
    int failedConstructions = 0;
    // With n = 1 the first allocation fails, with n = 2 the second, and so on. The loop ends at
    // the first n for which the construction completes.
    for (int n = 1;; ++n) {
        AllocationFailure::Scope scope;
        AllocationFailure::FailNthAllocationOnThisThread(n);
        try {
            LiveRegSettings::Instance();
            break;
        } catch (const std::bad_alloc&) {
            ++failedConstructions;
        }
        // Comes before the checks, which may allocate memory themselves.
        AllocationFailure::Disarm();
        DWORD handles = 0;
        if (::GetProcessHandleCount(::GetCurrentProcess(), &handles)) {
            EXPECT_EQ(handlesBefore, handles) << "a handle leaked at allocation " << n;
        }
    }
    EXPECT_GT(failedConstructions, 3);

    DWORD value = kSentinel;
    // Reading 9 shows that the construction that finally succeeded also loaded the registry
    // values, despite the failed ones before it.
    EXPECT_TRUE(LiveRegSettings::GetValue("orvosvc_logging", value));
    EXPECT_EQ(9u, value);
}

}  // namespace
