/*
 * Checks what a refresh of the live settings reads from the registry and how it calls change
 * listeners. The tests write or delete values under the settings key, call Refresh, then compare
 * looked-up values or a log of calls with what they expect. Tests that look values up through the
 * static GetValue refresh the object from Instance; the others refresh one of their own, so its
 * listeners and remembered values end with it. Order matters: a settings object reads the registry
 * while it is built, so values written earlier are its starting point and later ones are compared
 * with them.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/allocation_failure.h"
#include "tests/support/registry_fixture.h"
#include "tests/utilslib/settings/settings_test_support.h"

using UtilsLib::LiveRegSettings;

namespace {

// Put into an output before a lookup. It differs from the values the tests store, so finding it
// afterwards shows that the lookup wrote nothing.
const DWORD kSentinel = 0xDEADBEEF;

using RegistryRefreshTest = RegistryTest;

// A value is present when its data is at most four bytes long, whatever its type; missing upper
// bytes count as zero, so an empty value reads as 0. Longer data is handled like a missing value:
// GetValue returns false and leaves the output as it was.
TEST_F(RegistryRefreshTest, ReadsEachKindOfValueAsAtMostFourBytes) {
    // The number 1 would fit into a DWORD, but the data takes eight bytes, and the length decides.
    const std::vector<BYTE> kQword = {1, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        bool keyPresent;
        bool valuePresent;
        DWORD type;
        // The lowest byte comes first: {7, 1, 0, 0} is 7 + 1 * 256 = 0x107. A string is taken as
        // raw bytes and not parsed: '1', '2', 0 gives 0x31 + 0x32 * 256 = 0x3231, not 12.
        std::vector<BYTE> data;
        bool present;
        // Compared when present is true. The other rows expect the sentinel, so their 0 plays no
        // part.
        DWORD value;
    } kCases[] = {
        {"dword", true, true, REG_DWORD, {7, 1, 0, 0}, true, 0x107},
        {"dword zero", true, true, REG_DWORD, {0, 0, 0, 0}, true, 0},
        {"one-byte binary", true, true, REG_BINARY, {5}, true, 5},
        {"empty value", true, true, REG_BINARY, {}, true, 0},
        {"four-byte binary", true, true, REG_BINARY, {1, 2, 3, 4}, true, 0x04030201},
        {"qword", true, true, REG_QWORD, kQword, false, 0},
        {"five-byte binary", true, true, REG_BINARY, {1, 2, 3, 4, 5}, false, 0},
        {"short string", true, true, REG_SZ, {'1', '2', 0}, true, 0x3231},
        {"long string", true, true, REG_SZ, {'1', '2', '3', '4', '5', '6', 0}, false, 0},
        {"missing value", true, false, REG_NONE, {}, false, 0},
        {"missing key", false, false, REG_NONE, {}, false, 0},
    };
    OwnSettings settings;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DeleteSettingsKey();
        if (c.keyPresent) SetDword("disable_udp", 1);  // makes the key
        if (c.valuePresent) SetValue("stack_logging", c.type, c.data);

        // The same object is refreshed for all rows, so a row that expects false also shows that
        // the value of the row before is dropped: the qword row follows one that read 0x04030201.
        LiveRegSettings::Instance()->Refresh();

        DWORD value = kSentinel;
        EXPECT_EQ(c.present, LiveRegSettings::GetValue("stack_logging", value));
        EXPECT_EQ(c.present ? c.value : kSentinel, value);
    }
}

// One step of a change scenario: what the registry holds for the watched name.
struct Step {
    // kMissing deletes the value, while kUnreadable leaves one in place whose data is too long to
    // be read.
    enum Kind { kValue, kMissing, kUnreadable } kind;
    DWORD value;
    bool changed;  // whether this step's refresh calls the listeners
};
Step Value(DWORD value, bool changed = false) { return {Step::kValue, value, changed}; }
// For this kind and the next, the 0 is a filler that apply does not read.
Step Missing() { return {Step::kMissing, 0, false}; }
Step Unreadable() { return {Step::kUnreadable, 0, false}; }

// A change is judged against the last value that could be read, with 0 standing in when there was
// none. A missing or unreadable value calls no listener and leaves that remembered value alone: 5,
// missing, 5 is no change, while in 5, missing, 6 the 6 is compared with the 5 and is one.
TEST_F(RegistryRefreshTest, ListenersAreCalledOnlyForChangedValues) {
    const bool kChange = true;
    const struct {
        const char* name;
        std::vector<Step> steps;  // the first step is read while the object is built
    } kCases[] = {
        {"5 to 7, then 7 again", {Value(5), Value(7, kChange), Value(7)}},
        {"5 to missing to 5", {Value(5), Missing(), Value(5)}},
        {"5 to missing to 6", {Value(5), Missing(), Value(6, kChange)}},
        {"first read 0 is no change", {Missing(), Value(0)}},
        {"first read nonzero is a change", {Missing(), Value(3, kChange)}},
        {"a failed read keeps the old value", {Value(5), Unreadable(), Value(5)}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DeleteSettingsKey();
        auto apply = [](const Step& step) {
            switch (step.kind) {
                case Step::kValue:
                    SetDword("orvosvc_logging", step.value);
                    break;
                case Step::kMissing:
                    DeleteValue("orvosvc_logging");
                    break;
                case Step::kUnreadable:
                    // Eight bytes are over the limit of four, so the read fails although the name
                    // exists.
                    SetValue("orvosvc_logging", REG_QWORD, std::vector<BYTE>(8, 1));
                    break;
            }
        };
        // Must come before the object is built, which takes this step as its starting value while
        // it has no listeners. Applied later, the 5 of the first case would itself be a change
        // from 0.
        apply(c.steps[0]);
        OwnSettings settings;
        CallLog log;
        EXPECT_TRUE(settings.AddChangeListener("orvosvc_logging", log.Listener("first")));
        EXPECT_TRUE(settings.AddChangeListener("orvosvc_logging", log.Listener("second")));

        for (size_t i = 1; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            apply(c.steps[i]);
            log.calls.clear();
            settings.Refresh();
            std::vector<std::string> expected;
            // Two listeners show that a change reaches the whole list in the order of adding. A
            // step without a change expects an empty log.
            if (c.steps[i].changed) expected = {"first:orvosvc_logging", "second:orvosvc_logging"};
            EXPECT_EQ(expected, log.calls);
        }
    }
}

TEST_F(RegistryRefreshTest, ListenersOfTheNameThatSortsFirstRunFirst) {
    OwnSettings settings;
    CallLog log;
    // Registered in the other order: the order of names decides, then the order of adding.
    EXPECT_TRUE(settings.AddChangeListener("orvosvc_logging", log.Listener("logging1")));
    EXPECT_TRUE(settings.AddChangeListener("disable_udp", log.Listener("udp1")));
    EXPECT_TRUE(settings.AddChangeListener("orvosvc_logging", log.Listener("logging2")));
    EXPECT_TRUE(settings.AddChangeListener("disable_udp", log.Listener("udp2")));
    // The registry is also written in the opposite of the expected order, so the order of writing
    // cannot explain the result.
    SetDword("orvosvc_logging", 1);
    SetDword("disable_udp", 1);

    settings.Refresh();

    const std::vector<std::string> expected = {"udp1:disable_udp", "udp2:disable_udp", "logging1:orvosvc_logging",
                                               "logging2:orvosvc_logging"};
    EXPECT_EQ(expected, log.calls);
}

// Values are stored before the first listener runs, so a listener may look up other settings and
// gets what the same refresh has read.
TEST_F(RegistryRefreshTest, AListenerSeesEveryValueOfItsRefresh) {
    LiveRegSettings* settings = LiveRegSettings::Instance();
    DWORD seen = kSentinel;
    // "disable_udp" sorts first and "stack_logging" last: the listener runs after both are read.
    EXPECT_TRUE(settings->AddChangeListener("disable_udp", [&seen](const std::string&) {
        (void)LiveRegSettings::GetValue("stack_logging", seen);
    }));
    SetDword("disable_udp", 1);
    SetDword("stack_logging", 42);

    settings->Refresh();

    // The sentinel here would mean that the listener did not run or that its lookup found nothing.
    EXPECT_EQ(42u, seen);
}

TEST_F(RegistryRefreshTest, AnEmptyListenerIsRefused) {
    OwnSettings settings;
    // The return value reports the refusal. The change made below then shows that nothing empty
    // was kept, as the refresh would otherwise try to call it.
    EXPECT_FALSE(settings.AddChangeListener("disable_udp", UtilsLib::ChangeListener()));
    SetDword("disable_udp", 1);
    EXPECT_NO_THROW(settings.Refresh());
}

// An exception from a listener is held until the remaining listeners have run, those of later
// names included, and then leaves Refresh. By then the new values are stored and the lock is free,
// so a caller can catch it and go on.
TEST_F(RegistryRefreshTest, AThrowingListenerHandsItsExceptionOnAfterTheOthersAndReleasesTheLock) {
    LiveRegSettings* settings = LiveRegSettings::Instance();
    CallLog log;
    EXPECT_TRUE(settings->AddChangeListener("disable_udp", log.Listener("before")));
    EXPECT_TRUE(settings->AddChangeListener("disable_udp",
                                            [](const std::string&) { throw std::runtime_error("listener failed"); }));
    EXPECT_TRUE(settings->AddChangeListener("disable_udp", log.Listener("after")));
    EXPECT_TRUE(settings->AddChangeListener("stack_logging", log.Listener("later name")));
    SetDword("disable_udp", 1);
    SetDword("stack_logging", 2);

    EXPECT_THROW(settings->Refresh(), std::runtime_error);
    const std::vector<std::string> expected = {"before:disable_udp", "after:disable_udp", "later name:stack_logging"};
    EXPECT_EQ(expected, log.calls);

    // Another thread can look a value up: the lock was left, and the values read are stored.
    struct Lookup {
        DWORD value = kSentinel;
        bool found = false;
        static DWORD WINAPI Run(LPVOID parameter) {
            Lookup* lookup = static_cast<Lookup*>(parameter);
            lookup->found = LiveRegSettings::GetValue("stack_logging", lookup->value);
            return 0;
        }
    } lookup;
    // The lookup needs a second thread: if the lock lets its owner in again, a lookup from this
    // thread would succeed even with the lock still held.
    HANDLE thread = ::CreateThread(nullptr, 0, &Lookup::Run, &lookup, 0, nullptr);
    // The limit of 30 s turns a lock that was not left into a failed test instead of a hang.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread, 30000)) << "the lookup is blocked";
    ::CloseHandle(thread);
    EXPECT_TRUE(lookup.found);
    EXPECT_EQ(2u, lookup.value);
}

// What a listener of the table below does when called, besides noting the call.
enum class Does { kNote, kThrow, kAddAListener };
struct TableListener {
    const char* setting;
    const char* tag;
    Does does;
};

// Each row refreshes the same object twice. The second refresh shows that a throw or an addition
// during the first cost no listener its place.
TEST_F(RegistryRefreshTest, EveryListenerOfAChangeIsCalledWhateverAnEarlierOneDoes) {
    const struct {
        const char* name;
        std::vector<TableListener> listeners;  // in the order added
        std::vector<std::string> firstCalls;   // a refresh that finds both settings changed
        std::string failure;                   // the tag that each refresh's exception carries, if any
        std::vector<std::string> secondCalls;  // the next refresh, both settings changed again
    } kCases[] = {
        {"the first throws, the second still sees the change",
         {{"disable_udp", "a", Does::kThrow}, {"disable_udp", "b", Does::kNote}},
         {"a:disable_udp", "b:disable_udp"},
         "a",
         {"a:disable_udp", "b:disable_udp"}},
        {"two throw: every listener runs, then the first exception is handed on",
         {{"disable_udp", "a", Does::kNote},
          {"disable_udp", "b", Does::kThrow},
          {"disable_udp", "c", Does::kThrow},
          {"disable_udp", "d", Does::kNote}},
         {"a:disable_udp", "b:disable_udp", "c:disable_udp", "d:disable_udp"},
         "b",
         {"a:disable_udp", "b:disable_udp", "c:disable_udp", "d:disable_udp"}},
        {"a throw for one setting leaves the next setting's listeners their call",
         {{"disable_udp", "a", Does::kThrow}, {"stack_logging", "b", Does::kNote}},
         {"a:disable_udp", "b:stack_logging"},
         "a",
         {"a:disable_udp", "b:stack_logging"}},
        // The listener being called and the one after it must survive the array growing under them.
        {"one adds a listener to its own setting, then another is called; the added one waits",
         {{"disable_udp", "adder", Does::kAddAListener}, {"disable_udp", "b", Does::kNote}},
         {"adder:disable_udp", "b:disable_udp"},
         "",
         {"adder:disable_udp", "b:disable_udp", "added:disable_udp"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DeleteSettingsKey();
        OwnSettings settings;
        CallLog log;
        for (const TableListener& listener : c.listeners) {
            const std::string tag = listener.tag;
            const Does does = listener.does;
            EXPECT_TRUE(settings.AddChangeListener(listener.setting, [&settings, &log, tag,
                                                                      does](const std::string& name) {
                // Noted before the throw or the addition, so a listener that throws still shows up
                // in the log.
                log.calls.push_back(tag + ":" + name);
                // The tag tells the exceptions apart: when b and c both throw, Refresh must hand
                // on the one from b.
                if (does == Does::kThrow) throw std::runtime_error(tag);
                if (does == Does::kAddAListener) {
                    // The adder runs in both refreshes and adds one listener each time. The second
                    // refresh calls the one added during the first, while its own addition waits,
                    // so "added" appears once in the second list.
                    EXPECT_TRUE(settings.AddChangeListener(name, log.Listener("added")));
                }
            }));
        }
        const std::vector<std::string>* expectedCalls[] = {&c.firstCalls, &c.secondCalls};
        for (DWORD refresh = 1; refresh <= 2; ++refresh) {
            SCOPED_TRACE(refresh);
            // The refresh number doubles as the value, going from nothing read (0) to 1 and then
            // to 2, so both refreshes find both settings changed.
            SetDword("disable_udp", refresh);
            SetDword("stack_logging", refresh);
            log.calls.clear();
            // Stays empty when Refresh returns normally, which is what the row without a throwing
            // listener expects.
            std::string failure;
            try {
                settings.Refresh();
            } catch (const std::runtime_error& error) {
                failure = error.what();
            }
            EXPECT_EQ(*expectedCalls[refresh - 1], log.calls);
            EXPECT_EQ(c.failure, failure) << "the exception handed on";
        }
    }
}

TEST_F(RegistryRefreshTest, ListenersAddedToTheirOwnSettingDuringARefreshAreFirstCalledByTheNext) {
    // The second of four listeners adds so many listeners to its own setting that its list must
    // move to larger room while the refresh calls it. The refresh calls the four it began with,
    // each once; a loop over the growing list itself would call the added ones, or the third
    // and fourth from room already freed. Freed room is zeroed and kept from reuse meanwhile, so
    // that a call from it finds an empty listener rather than a later copy of the right one.
    const size_t kOriginal = 4;
    const size_t kAdder = 1;
    const size_t kAdded = 100;
    OwnSettings settings;
    // Sized here and not resized later, so the element pointers that the listeners keep stay
    // valid.
    std::vector<int> originalCalls(kOriginal, 0);
    std::vector<int> addedCalls(kAdded, 0);
    bool added = false;
    for (size_t i = 0; i < kOriginal; ++i) {
        int* const calls = &originalCalls[i];
        if (i != kAdder) {
            EXPECT_TRUE(settings.AddChangeListener("disable_udp", [calls](const std::string&) { ++*calls; }));
            continue;
        }
        EXPECT_TRUE(settings.AddChangeListener("disable_udp", [&settings, &addedCalls, &added,
                                                               calls](const std::string& name) {
            ++*calls;
            // The second refresh calls this listener again; the flag keeps it from adding another
            // hundred.
            if (added) return;
            added = true;
            for (int& addedCall : addedCalls) {
                int* const counter = &addedCall;
                EXPECT_TRUE(settings.AddChangeListener(name, [counter](const std::string&) { ++*counter; }));
            }
        }));
    }

    SetDword("disable_udp", 1);
    {
        AllocationFailure::Scope scope;
        AllocationFailure::KeepFreedMemoryFromReuse();
        EXPECT_NO_THROW(settings.Refresh()) << "a listener was called from room the list no longer had";
    }
    // A 0 would mean that a listener was skipped when the list moved, a 2 that it was called
    // twice.
    EXPECT_EQ(std::vector<int>(kOriginal, 1), originalCalls) << "each listener the refresh began with, once";
    EXPECT_EQ(std::vector<int>(kAdded, 0), addedCalls) << "the added listeners wait for a later refresh";

    SetDword("disable_udp", 2);
    EXPECT_NO_THROW(settings.Refresh());
    EXPECT_EQ(std::vector<int>(kOriginal, 2), originalCalls);
    EXPECT_EQ(std::vector<int>(kAdded, 1), addedCalls) << "the next refresh calls the added listeners once each";
}

// Which listeners a refresh calls is settled before the first one runs, also for settings whose
// turn is still to come. The second row covers a name that gets its very first listener in the
// middle of a refresh.
TEST_F(RegistryRefreshTest, ListenersAddedToALaterSettingOfTheRefreshAreFirstCalledByTheNext) {
    const struct {
        const char* name;
        bool laterHasAListener;
    } kCases[] = {
        {"the later setting has a listener already", true},
        {"the later setting has none yet", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DeleteSettingsKey();
        OwnSettings settings;
        CallLog log;
        bool added = false;
        // "disable_udp" sorts before "stack_logging": its listener runs first.
        EXPECT_TRUE(settings.AddChangeListener("disable_udp", [&settings, &log, &added](const std::string& name) {
            log.calls.push_back("adder:" + name);
            if (!added) {
                EXPECT_TRUE(settings.AddChangeListener("stack_logging", log.Listener("added")));
            }
            added = true;
        }));
        if (c.laterHasAListener) {
            ASSERT_TRUE(settings.AddChangeListener("stack_logging", log.Listener("original")));
        }
        // The calls expected for the later setting. The added listener joins before the second
        // comparison, which then expects adder, original, added in the first row and adder, added
        // in the second.
        std::vector<std::string> laterCalls;
        if (c.laterHasAListener) laterCalls.push_back("original:stack_logging");

        SetDword("disable_udp", 1);
        SetDword("stack_logging", 1);
        settings.Refresh();
        std::vector<std::string> expected = {"adder:disable_udp"};
        expected.insert(expected.end(), laterCalls.begin(), laterCalls.end());
        EXPECT_EQ(expected, log.calls) << "a listener added during the refresh was called by it";

        log.calls.clear();
        SetDword("disable_udp", 2);
        SetDword("stack_logging", 2);
        settings.Refresh();
        laterCalls.push_back("added:stack_logging");
        expected = {"adder:disable_udp"};
        expected.insert(expected.end(), laterCalls.begin(), laterCalls.end());
        EXPECT_EQ(expected, log.calls) << "the next refresh calls every listener of both settings";
    }
}

// Running out of memory must leave a refresh without effect on changes: it calls no listener and
// does not remember the new values as reported, so the next refresh still finds them changed.
TEST_F(RegistryRefreshTest, ARefreshThatRunsOutOfMemoryLeavesEveryChangeToTheNext) {
    // Memory runs out at each allocation of a refresh in turn, until one makes fewer.
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        DeleteSettingsKey();
        // A new object for each n, since one that had already reported the value 1 would find no
        // change in it.
        OwnSettings settings;
        int udpCalls = 0;
        int stackCalls = 0;
        ASSERT_TRUE(settings.AddChangeListener("disable_udp", [&udpCalls](const std::string&) { ++udpCalls; }));
        ASSERT_TRUE(settings.AddChangeListener("stack_logging", [&stackCalls](const std::string&) { ++stackCalls; }));
        SetDword("disable_udp", 1);
        SetDword("stack_logging", 1);

        int failures = 0;
        {
            AllocationFailure::Scope scope;
            // Armed after the setup, so that n counts from the start of the refresh and leaves out
            // the adding of listeners and the registry writes.
            AllocationFailure::FailNthAllocationOnThisThread(n);
            try {
                settings.Refresh();
            } catch (const std::bad_alloc&) {
                // Counted below, by the allocations that failed.
            }
            failures = AllocationFailure::FailedCount();
        }
        // Nothing failed, so n is past the last allocation of a refresh. With three allocations, n
        // = 1, 2 and 3 would fail and n = 4 would end the loop here, after an undisturbed refresh.
        if (failures == 0) {
            EXPECT_EQ(1, udpCalls);
            EXPECT_EQ(1, stackCalls);
            break;
        }
        EXPECT_EQ(0, udpCalls + stackCalls) << "a listener was called by the refresh that ran out of memory";
        // The registry is not written in between: this refresh must find the same two values and
        // still take them as changes from 0.
        settings.Refresh();
        EXPECT_EQ(1, udpCalls) << "the change of disable_udp was lost";
        EXPECT_EQ(1, stackCalls) << "the change of stack_logging was lost";
    }
}

TEST_F(RegistryRefreshTest, AListenerMayAddListeners) {
    OwnSettings settings;
    CallLog log;
    // This listener adds another at each call. After the second refresh two added ones are in the
    // list, but the log holds one call, from the listener that the first refresh added.
    EXPECT_TRUE(settings.AddChangeListener("disable_udp", [&](const std::string& name) {
        log.calls.push_back("adder:" + name);
        EXPECT_TRUE(settings.AddChangeListener("disable_udp", log.Listener("added")));
    }));

    SetDword("disable_udp", 1);
    settings.Refresh();
    EXPECT_EQ(std::vector<std::string>{"adder:disable_udp"}, log.calls) << "added listeners wait for a later refresh";

    log.calls.clear();
    // A new value is needed, as finding 1 again would call no listener.
    SetDword("disable_udp", 2);
    settings.Refresh();
    EXPECT_EQ((std::vector<std::string>{"adder:disable_udp", "added:disable_udp"}), log.calls);
}

}  // namespace
