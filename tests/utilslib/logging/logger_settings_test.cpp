/*
 * Checks how a logger arrives at its enabled flag, its two masks, stack logging and truncation.
 * The tests write registry values, have LiveRegSettings read them, and bring them into a logger by
 * a load or by constructing one. A switch set in code wins over the registry until it is given
 * back. The later tests cover Logger::Instance(): listeners that call it from the refresh inside
 * the construction, a racing first use, and allocations that fail part way. Those tests register
 * listeners and change values before the first Instance() call, because its refresh is what runs
 * the listeners.
 */
#include "utilslib/logging/logger.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/allocation_failure.h"
#include "tests/support/logger_test_access.h"
#include "tests/support/registry_fixture.h"
#include "utilslib/settings/live_reg_settings.h"

using UtilsLib::LiveRegSettings;
using UtilsLib::Logger;
using UtilsLib::LoggerTestAccess;

namespace {

const DWORD kAll = 0xFFFFFFFF;

class LoggerSettingsTest : public RegistryTest {
protected:
    // Puts exactly these values under the key and lets the settings read them.
    void UseSettings(const std::vector<std::pair<const char*, DWORD>>& values) {
        // Deleting the key first drops what an earlier case wrote, so a value missing from the
        // list is really absent and not just left at its old number.
        DeleteSettingsKey();
        for (const auto& value : values) SetDword(value.first, value.second);
        // Runs after all the writes, so that the stored settings match the whole list by the time
        // a test calls LoadSettings.
        LiveRegSettings::Instance()->Refresh();
    }

    // Switches logging on, and adds a listener that the logger's construction calls from its
    // settings refresh: it takes the logger being built into `handedTo`, then runs `then` on the
    // building thread.
    static void HandTheLoggerBeingBuiltToAListener(Logger*& handedTo, void (*then)()) {
        SetDword("orvosvc_logging", 1);
        // The listener keeps a reference to the caller's pointer, so that pointer has to live as
        // long as a refresh can still call the listener.
        const auto takeIt = [&handedTo, then](const std::string&) {
            // A later call finds the pointer set and returns, so the first logger handed over is
            // kept and `then` runs only once.
            if (handedTo != nullptr) return;
            handedTo = Logger::Instance();
            then();
        };
        ASSERT_TRUE(LiveRegSettings::Instance()->AddChangeListener("orvosvc_drivetest_rebase", takeIt));
        SetDword("orvosvc_drivetest_rebase", 1);  // a change for the construction's refresh to find
    }
};

// The level mask comes before the category mask here, the reverse of the argument order of
// LoggerTestAccess::SetFilter. With nothing configured the tests expect {false, 7, 31, false,
// false}.
struct Switches {
    bool enabled;
    DWORD levelMask;
    DWORD categoryMask;
    bool stackLogging;
    bool truncationDisabled;
};

// Uses EXPECT and not ASSERT, so that one call reports every switch that differs.
void ExpectSwitches(Logger& logger, const Switches& expected) {
    EXPECT_EQ(expected.enabled, LoggerTestAccess::Enabled(logger));
    EXPECT_EQ(expected.levelMask, LoggerTestAccess::LevelMask(logger));
    EXPECT_EQ(expected.categoryMask, LoggerTestAccess::CategoryMask(logger));
    EXPECT_EQ(expected.stackLogging, LoggerTestAccess::StackLogging(logger));
    EXPECT_EQ(expected.truncationDisabled, LoggerTestAccess::TruncationDisabled(logger));
}

TEST_F(LoggerSettingsTest, LoadSettingsFollowsTheRegistry) {
    // Verbose adds 8 to the default level mask 7, giving 15, and fileio adds 0x20 to the default
    // category mask 31, giving 63. Trace and category replace the whole mask instead: verbose with
    // trace 0x10 ends at 0x10, not at 0x1F.
    const struct {
        const char* name;
        std::vector<std::pair<const char*, DWORD>> values;
        Switches expected;
    } kCases[] = {
        {"nothing set", {}, {false, 7, 31, false, false}},
        {"logging on", {{"orvosvc_logging", 1}}, {true, 7, 31, false, false}},
        {"any nonzero is on", {{"orvosvc_logging", 0x100}}, {true, 7, 31, false, false}},
        {"logging 0 still sets the masks",
         {{"orvosvc_logging", 0}, {"orvosvc_logging_verbose", 1}, {"orvosvc_logging_fileio", 1}},
         {false, 15, 63, false, false}},
        {"verbose and fileio",
         {{"orvosvc_logging", 1}, {"orvosvc_logging_verbose", 1}, {"orvosvc_logging_fileio", 1}},
         {true, 15, 63, false, false}},
        {"verbose and fileio at 0 add nothing",
         {{"orvosvc_logging", 1}, {"orvosvc_logging_verbose", 0}, {"orvosvc_logging_fileio", 0}},
         {true, 7, 31, false, false}},
        {"trace replaces verbose's 8",
         {{"orvosvc_logging", 1}, {"orvosvc_logging_verbose", 1}, {"orvosvc_logging_trace", 0x10}},
         {true, 0x10, 31, false, false}},
        {"trace 0 silences every level",
         {{"orvosvc_logging", 1}, {"orvosvc_logging_trace", 0}},
         {true, 0, 31, false, false}},
        {"category replaces fileio's 0x20",
         {{"orvosvc_logging", 1}, {"orvosvc_logging_fileio", 1}, {"orvosvc_logging_category", 4}},
         {true, 7, 4, false, false}},
        {"every category", {{"orvosvc_logging", 1}, {"orvosvc_logging_category", kAll}}, {true, 7, kAll, false, false}},
        {"stack logging", {{"stack_logging", 3}}, {false, 7, 31, true, false}},
        {"stack logging 0", {{"stack_logging", 0}}, {false, 7, 31, false, false}},
        {"truncation disabled", {{"orvosvc_disable_log_truncation", 1}}, {false, 7, 31, false, true}},
        {"truncation enabled again", {{"orvosvc_disable_log_truncation", 0}}, {false, 7, 31, false, false}},
    };
    // One logger takes every case in turn, so a load must also undo the case before it: after
    // trace 0 has left the level mask at 0, the next case expects 7 again. The case that disables
    // truncation must be followed by the one that writes 0, since a load without that value would
    // keep truncation disabled.
    Logger logger;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UseSettings(c.values);
        LoggerTestAccess::LoadSettings(logger);
        ExpectSwitches(logger, c.expected);
    }
}

// Removing the values behind the masks brings their defaults back, but removing this one keeps the
// last setting. It takes a written 0 to have the registry enable truncation again.
TEST_F(LoggerSettingsTest, DisabledTruncationOutlivesItsSetting) {
    Logger logger;
    UseSettings({{"orvosvc_disable_log_truncation", 1}});
    LoggerTestAccess::LoadSettings(logger);
    EXPECT_TRUE(LoggerTestAccess::TruncationDisabled(logger));

    UseSettings({});
    LoggerTestAccess::LoadSettings(logger);
    // The second load catches a setting that survives one load without its value and is lost in
    // the next.
    LoggerTestAccess::LoadSettings(logger);
    EXPECT_TRUE(LoggerTestAccess::TruncationDisabled(logger));

    UseSettings({{"orvosvc_disable_log_truncation", 0}});
    LoggerTestAccess::LoadSettings(logger);
    EXPECT_FALSE(LoggerTestAccess::TruncationDisabled(logger));
}

// What a program sets in code, switch by switch; a switch it leaves out follows the registry.
struct InCode {
    // An empty optional means not set in code, which is different from false or 0: a mask of 0 set
    // in code stays 0, while an empty one leaves the mask to the registry.
    std::optional<bool> enabled;
    std::optional<DWORD> levelMask;
    std::optional<DWORD> categoryMask;
    std::optional<bool> truncationDisabled;
};

// Each condition asks whether the optional holds a value, not what the value is, so false and 0
// still reach their setters. InCode has no field for stack logging, so in these tests that switch
// comes from the registry.
void SetInCode(Logger& logger, const InCode& values) {
    if (values.enabled) logger.SetLoggingEnabled(*values.enabled);
    if (values.levelMask) logger.SetLevelMask(*values.levelMask);
    if (values.categoryMask) logger.SetCategoryMask(*values.categoryMask);
    if (values.truncationDisabled) logger.SetTruncationDisabled(*values.truncationDisabled);
}

TEST_F(LoggerSettingsTest, ASwitchSetInCodeWinsOverTheRegistrysValueOneSwitchAtATime) {
    // Each value moves its switch away from the default, so a switch that failed to follow the
    // registry would show up in the expected state.
    const std::vector<std::pair<const char*, DWORD>> kEverySwitchOn = {
        {"orvosvc_logging", 1}, {"orvosvc_logging_trace", 0x10},       {"orvosvc_logging_category", 4},
        {"stack_logging", 1},   {"orvosvc_disable_log_truncation", 1},
    };
    // The inCode column reads enabled, level mask, category mask, truncationDisabled, with {} for
    // a switch left out. So {{}, 8, {}, {}} over kEverySwitchOn gives {true, 8, 4, true, true}:
    // only the trace mask 0x10 gives way.
    const struct {
        const char* name;
        std::vector<std::pair<const char*, DWORD>> registry;
        InCode inCode;
        Switches expected;
    } kCases[] = {
        {"nothing set anywhere", {}, {}, {false, 7, 31, false, false}},
        {"on in code, nothing in the registry", {}, {true, {}, {}, {}}, {true, 7, 31, false, false}},
        {"on in code over 0 in the registry",
         {{"orvosvc_logging", 0}},
         {true, {}, {}, {}},
         {true, 7, 31, false, false}},
        {"off in code over 1 in the registry",
         {{"orvosvc_logging", 1}},
         {false, {}, {}, {}},
         {false, 7, 31, false, false}},
        {"the registry's masks beside logging on in code",
         {{"orvosvc_logging_verbose", 1}, {"orvosvc_logging_fileio", 1}},
         {true, {}, {}, {}},
         {true, 15, 63, false, false}},
        {"a level mask in code over verbose and trace",
         {{"orvosvc_logging_verbose", 1}, {"orvosvc_logging_trace", 2}},
         {{}, 0x30, {}, {}},
         {false, 0x30, 31, false, false}},
        {"a category mask in code over fileio",
         {{"orvosvc_logging", 1}, {"orvosvc_logging_fileio", 1}},
         {{}, {}, 0x40, {}},
         {true, 7, 0x40, false, false}},
        {"masks of 0 in code", {{"orvosvc_logging", 1}}, {{}, 0, 0, {}}, {true, 0, 0, false, false}},
        {"every bit in code", {}, {true, kAll, kAll, {}}, {true, kAll, kAll, false, false}},
        {"truncation on in code over the registry's off",
         {{"orvosvc_disable_log_truncation", 1}},
         {{}, {}, {}, false},
         {false, 7, 31, false, false}},
        {"truncation off in code with nothing in the registry", {}, {{}, {}, {}, true}, {false, 7, 31, false, true}},
        {"one switch in code, the others the registry's", kEverySwitchOn, {{}, 8, {}, {}}, {true, 8, 4, true, true}},
        {"every switch in code", kEverySwitchOn, {false, 1, 1, false}, {false, 1, 1, true, false}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UseSettings(c.registry);
        // Each case needs its own logger, because a switch set in code would carry over into the
        // next case. It is built after UseSettings, so its construction has already loaded the
        // registry's values when SetInCode overrides them.
        Logger logger;
        SetInCode(logger, c.inCode);
        ExpectSwitches(logger, c.expected);  // at once, before any load
        LoggerTestAccess::LoadSettings(logger);
        ExpectSwitches(logger, c.expected);  // and kept by the loads of every writer pass
    }
}

TEST_F(LoggerSettingsTest, TheSwitchesNotSetInCodeFollowTheRegistryLive) {
    UseSettings({{"orvosvc_logging", 0}});
    Logger logger;
    logger.SetLoggingEnabled(true);
    logger.SetCategoryMask(2);

    // The registry changes while the program runs: each change reaches the switches the program
    // left to it, and none of those it set.
    const struct {
        const char* name;
        std::vector<std::pair<const char*, DWORD>> registry;
        Switches expected;
    } kSteps[] = {
        {"as set", {{"orvosvc_logging", 0}}, {true, 7, 2, false, false}},
        {"verbose added", {{"orvosvc_logging", 0}, {"orvosvc_logging_verbose", 1}}, {true, 15, 2, false, false}},
        {"a trace and a category",
         {{"orvosvc_logging_trace", 0x21}, {"orvosvc_logging_category", 0x10}},
         {true, 0x21, 2, false, false}},
        {"truncation switched off",
         {{"orvosvc_logging", 1}, {"orvosvc_disable_log_truncation", 1}},
         {true, 7, 2, false, true}},
        {"truncation's value removed: kept", {{"orvosvc_logging", 1}}, {true, 7, 2, false, true}},
        {"everything removed", {}, {true, 7, 2, false, true}},
    };
    // The steps share one logger and build on each other, so their order matters. Truncation,
    // disabled in the fourth step, stays disabled through the two that follow, while the level
    // mask falls back from 0x21 to 7 as soon as the trace value is gone.
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        UseSettings(step.registry);
        LoggerTestAccess::LoadSettings(logger);
        ExpectSwitches(logger, step.expected);
    }

    // Given back, each switch follows the registry at once, truncation as the registry last had it.
    UseSettings({{"orvosvc_logging_fileio", 1}});
    // There is no LoadSettings before the check, because giving the switches back must itself
    // apply the registry's values. Only fileio is present, so enabled drops to false and the
    // category mask goes from 2 to 31 + 0x20 = 63.
    logger.LeaveSwitchesToRegistry();
    ExpectSwitches(logger, {false, 7, 63, false, true});
    // Set in code again, later: wins again.
    logger.SetTruncationDisabled(false);
    // If the value set in code did not win again, this load would bring back the disabled
    // truncation that the registry last asked for.
    LoggerTestAccess::LoadSettings(logger);
    ExpectSwitches(logger, {false, 7, 63, false, false});
}

TEST_F(LoggerSettingsTest, RecordsPassTheFilterAsTheSwitchesInCodeSay) {
    DeleteSettingsKey();  // a fresh machine: no key at all
    Logger logger;
    logger.Log(1, 4, "turned away: logging is off");
    logger.SetLoggingEnabled(true);
    logger.Log(1, 4, "passes");
    // A new mask affects only the calls that follow: "passes", queued at level 4, stays in the
    // queue although level 4 is shut out from here on.
    logger.SetLevelMask(8);
    logger.Log(1, 4, "turned away: level 4 is out");
    logger.Log(1, 8, "passes at level 8");
    logger.SetCategoryMask(0x40);
    logger.Log(1, 8, "turned away: category 1 is out");
    logger.Log(0x40, 8, "passes in category 0x40");
    logger.SetLoggingEnabled(false);
    logger.Log(0x40, 8, "turned away: logging is off again");

    std::vector<std::string> messages;
    for (const std::string& record : LoggerTestAccess::Records(logger)) {
        // The prefix ends in the category and level, as in "(1:4), passes", so the message starts
        // three characters after the first "), ".
        messages.push_back(record.substr(record.find("), ") + 3));
    }
    EXPECT_EQ((std::vector<std::string>{"passes", "passes at level 8", "passes in category 0x40"}), messages);
}

// Sets one switch in code, over and over, while the loads of a writer run on another thread.
struct SettingInCode {
    // Both members are borrowed from the test, which waits for the thread to end before it closes
    // the event.
    Logger* logger;
    HANDLE done;
    static DWORD WINAPI Run(LPVOID parameter) {
        SettingInCode& setting = *static_cast<SettingInCode*>(parameter);
        // The last mask is 2000, the value the test looks for at the end. No mask on the way
        // reaches the registry's 0x8000, which is 32768, so the two sources cannot be mistaken for
        // each other.
        for (DWORD mask = 1; mask <= 2000; ++mask) setting.logger->SetLevelMask(mask);
        ::SetEvent(setting.done);
        return 0;
    }
};

TEST_F(LoggerSettingsTest, ALoadRunningWhileTheProgramSetsASwitchNeverStoresTheRegistrysValueOverIt) {
    UseSettings({{"orvosvc_logging", 1}, {"orvosvc_logging_trace", 0x8000}});
    Logger logger;
    SettingInCode setting = {&logger, ::CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    ASSERT_NE(nullptr, setting.done);
    HANDLE thread = ::CreateThread(nullptr, 0, &SettingInCode::Run, &setting, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    int loads = 0;
    // The body runs at least once, even if the setter has already finished. The wait has a timeout
    // of 0, so it only polls the event and the loads keep running beside the setter.
    do {
        LoggerTestAccess::LoadSettings(logger);
        ++loads;
    } while (::WaitForSingleObject(setting.done, 0) == WAIT_TIMEOUT);
    // The event is set shortly before Run returns, so the thread itself is waited for as well
    // before the handles are closed and the mask is read.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread, 30000));
    ::CloseHandle(thread);
    ::CloseHandle(setting.done);
    // The loads ran on this thread, the last of them perhaps beside the last value set: none is
    // under way now, and none may have left the registry's mask over the program's.
    EXPECT_EQ(2000u, LoggerTestAccess::LevelMask(logger)) << "after " << loads << " loads beside the setter";
}

TEST_F(LoggerSettingsTest, ConstructionRefreshesTheSettingsAndLoadsThem) {
    // Built before the value exists: only the logger's own refresh can find it.
    LiveRegSettings::Instance();
    SetDword("orvosvc_logging", 1);

    Logger logger;

    ExpectSwitches(logger, {true, 7, 31, false, false});
    logger.Log(1, 4, "GrantDirectoryAccessToLocalSystem Failed with error code %d", 5);
    logger.Log(0x20, 4, "category outside the default mask");
    logger.Log(1, 8, "level outside the default mask");
    const std::vector<std::string> records = LoggerTestAccess::Records(logger);
    // Only the first call fits the default masks: category 0x20 shares no bit with 31, and level 8
    // none with 7. Stopping here on a mismatch also keeps front() from running on an empty vector.
    ASSERT_EQ(1u, records.size());
    EXPECT_NE(std::string::npos,
              records.front().find(", (1:4), GrantDirectoryAccessToLocalSystem Failed with error code 5"));
}

TEST_F(LoggerSettingsTest, InstanceIsBuiltOnce) {
    SetDword("orvosvc_logging", 1);
    Logger* logger = Logger::Instance();
    EXPECT_EQ(logger, Logger::Instance());
    EXPECT_TRUE(LoggerTestAccess::Enabled(*logger));
}

TEST_F(LoggerSettingsTest, AListenerAskingForTheLoggerWhileItIsBuiltGetsAnAnswerAtOnce) {
    SetDword("orvosvc_logging", 1);
    LiveRegSettings* settings = LiveRegSettings::Instance();
    // Gets one entry per listener call, so its length tells how often the listener ran as well as
    // which logger it was given.
    std::vector<Logger*> seen;
    ASSERT_TRUE(settings->AddChangeListener("orvosvc_drivetest_rebase", [&seen](const std::string&) {
        Logger* logger = Logger::Instance();
        seen.push_back(logger);
        // The first time, this record is turned away, because the switches are loaded only after
        // the refresh that runs the listener. The second time, the logger is complete and the
        // record is queued.
        logger->Log(1, 4, "from the listener");
    }));
    SetDword("orvosvc_drivetest_rebase", 1);  // a change for the logger's own refresh to find

    // The first use, on a thread of its own, so that waiting for itself fails the test rather
    // than hanging it.
    struct FirstUse {
        Logger* logger = nullptr;
        static DWORD WINAPI Run(LPVOID parameter) {
            static_cast<FirstUse*>(parameter)->logger = Logger::Instance();
            return 0;
        }
    } firstUse;
    HANDLE thread = ::CreateThread(nullptr, 0, &FirstUse::Run, &firstUse, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread, 30000)) << "the first use waits for itself";
    ::CloseHandle(thread);

    Logger* logger = firstUse.logger;
    ASSERT_EQ(std::vector<Logger*>{logger}, seen) << "the listener got the logger being built";
    EXPECT_TRUE(LoggerTestAccess::Records(*logger).empty()) << "whose filter still turned the record away";
    EXPECT_EQ(logger, Logger::Instance()) << "built once";

    // A later change: the same listener logs normally.
    SetDword("orvosvc_drivetest_rebase", 2);
    // The refresh delivers the change from 1 to 2 on this thread, so the listener has run by the
    // time the next line looks at `seen`.
    settings->Refresh();
    EXPECT_EQ((std::vector<Logger*>{logger, logger}), seen);
    EXPECT_EQ(1u, LoggerTestAccess::Records(*logger).size());
}

TEST_F(LoggerSettingsTest, AListenerOfAnotherSettingThatThrowsDuringTheFirstUseDoesNotFailIt) {
    SetDword("orvosvc_logging", 1);
    LiveRegSettings* settings = LiveRegSettings::Instance();
    int calledAfter = 0;
    // The thrown value is an int, so a handler for std::exception alone would not stop it.
    ASSERT_TRUE(settings->AddChangeListener("disable_udp", [](const std::string&) { throw 42; }));
    // Listens to the same setting and is registered second, so it runs only if the round of
    // listeners goes on past the exception.
    ASSERT_TRUE(settings->AddChangeListener("disable_udp", [&calledAfter](const std::string&) { ++calledAfter; }));
    SetDword("disable_udp", 1);  // a change for the logger's own refresh to find

    Logger* logger = nullptr;
    try {
        logger = Logger::Instance();
    } catch (...) {
        FAIL() << "the listener's exception left the logger's first use";
    }

    ASSERT_NE(nullptr, logger);
    EXPECT_EQ(logger, Logger::Instance()) << "published, and built once";
    EXPECT_EQ(1, calledAfter) << "the listener after the one that threw missed the change";
    DWORD value = 0;
    EXPECT_TRUE(LiveRegSettings::GetValue("disable_udp", value) && value == 1) << "the value read was not stored";
    // Logging is off by default, so finding it on shows that the construction went on from the
    // refresh to load orvosvc_logging.
    EXPECT_TRUE(LoggerTestAccess::Enabled(*logger)) << "the switches were not loaded";
}

// A first use on a thread of its own, so that the test can go on while it is held.
class FirstUse {
public:
    // The thread starts at once and may run before this body ends. That works because the member
    // initializers have already run, and Run touches neither `thread` nor `threadId`.
    FirstUse() { thread = ::CreateThread(nullptr, 0, &FirstUse::Run, this, 0, &threadId); }
    // Run writes into this object until it ends, so the members must not go away before the thread
    // has.
    ~FirstUse() {
        if (thread == nullptr) return;
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
    }
    FirstUse(const FirstUse&) = delete;
    FirstUse& operator=(const FirstUse&) = delete;

    // A thread handle stays signalled once the thread has ended, so the destructor can wait on it
    // again after this.
    bool AwaitEnd(DWORD timeoutMs) { return ::WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0; }
    DWORD ThreadId() const { return threadId; }

    // Plain fields written by the thread, so they may be read only after AwaitEnd has answered
    // true.
    Logger* logger = nullptr;
    bool threw = false;

private:
    static DWORD WINAPI Run(LPVOID parameter) {
        FirstUse* self = static_cast<FirstUse*>(parameter);
        // An exception that left a thread's entry function would end the whole process, so it is
        // turned into a flag here.
        try {
            self->logger = Logger::Instance();
        } catch (...) {
            self->threw = true;
        }
        return 0;
    }

    DWORD threadId = 0;
    HANDLE thread = nullptr;
};

// Two constructions overlap. The racing thread hands its unfinished logger to the listener and is
// held, while this thread builds and publishes another. Once released, the racing thread must
// answer the published logger and still leave its own alive, because the listener has the pointer.
TEST_F(LoggerSettingsTest, ALoggerHandedToAListenerAndLostToARacingFirstUseStaysAliveAndUsable) {
    Logger* handedToListener = nullptr;
    // The building thread is held at its next allocation, in the settings load that follows the
    // refresh, with the settings lock let go: the racing first use finishes meanwhile.
    HandTheLoggerBeingBuiltToAListener(handedToListener, [] {
        // Runs on the building thread, so the id is that thread's. Allocations on the test's own
        // thread are not held, which lets its Instance() call finish.
        AllocationFailure::HoldNextAllocationOfAtLeast(16, ::GetCurrentThreadId());
    });
    AllocationFailure::Scope scope;
    AllocationFailure::KeepFreedMemoryFromReuse();  // a deleted logger reads as zeros

    FirstUse racing;
    ASSERT_TRUE(AllocationFailure::AwaitHeldAllocation(30000)) << "the listener never held the first use";
    // Returns while the other construction is still held, so it cannot be waiting for that one to
    // finish.
    Logger* winner = Logger::Instance();
    AllocationFailure::ReleaseHeldAllocation();
    ASSERT_TRUE(racing.AwaitEnd(30000)) << "the held first use never ended";

    ASSERT_NE(nullptr, handedToListener);
    ASSERT_NE(winner, handedToListener) << "the race did not go as arranged: the listener's logger won";
    EXPECT_EQ(winner, racing.logger) << "the racing first use did not answer the logger that won";
    EXPECT_EQ(winner, Logger::Instance());
    // Stops the test before the Log call below could run on a deleted logger, whose memory would
    // read as zeros and not as "Logger".
    ASSERT_EQ("Logger", LoggerTestAccess::ThreadName(*handedToListener)) << "deleted while the listener held it";
    handedToListener->Log(1, 4, "still usable");
    // The losing construction still loaded its settings after the release, so its filter lets
    // category 1, level 4 through. In the next test that load fails and the same call is turned
    // away.
    EXPECT_EQ(1u, LoggerTestAccess::Records(*handedToListener).size());
}

TEST_F(LoggerSettingsTest, ALoggerHandedToAListenerIsKeptWhenTheRestOfItsConstructionRunsOutOfMemory) {
    Logger* handedToListener = nullptr;
    // Memory runs out in the settings load that follows the refresh.
    HandTheLoggerBeingBuiltToAListener(handedToListener, [] { AllocationFailure::FailNthAllocationOnThisThread(1); });
    AllocationFailure::Scope scope;
    AllocationFailure::KeepFreedMemoryFromReuse();

    // This thread is the building thread, so the failure armed by the listener strikes inside this
    // very call. Instance() must pass the exception on and not answer a logger whose settings were
    // never loaded.
    EXPECT_THROW(Logger::Instance(), std::bad_alloc);

    ASSERT_NE(nullptr, handedToListener);
    ASSERT_EQ("Logger", LoggerTestAccess::ThreadName(*handedToListener)) << "deleted while the listener held it";
    // Builds anew, since the failed call published nothing. The listener finds its pointer already
    // set and does not arm another failure.
    Logger* next = Logger::Instance();
    EXPECT_NE(handedToListener, next) << "a construction that failed was published";
    // Usable, as a logger being built is: its switches were never loaded, so its filter turns
    // every record away.
    handedToListener->Log(1, 4, "turned away");
    EXPECT_TRUE(LoggerTestAccess::Records(*handedToListener).empty());
}

TEST_F(LoggerSettingsTest, AFailedConstructionLeavesNothingAndTheNextCallTriesAgain) {
    SetDword("orvosvc_logging", 1);
    // Memory runs out at each allocation of the construction in turn (settings object, thread
    // part, queue, settings names...), until one construction succeeds.
    int failedConstructions = 0;
    Logger* logger = nullptr;
    // The number n says which allocation fails, so each round aims one allocation further than the
    // last. The loop ends with the first construction that returns a logger.
    for (int n = 1; logger == nullptr; ++n) {
        // The scope ends with each round, so the checks after the loop run outside it.
        AllocationFailure::Scope scope;
        AllocationFailure::FailNthAllocationOnThisThread(n);
        try {
            logger = Logger::Instance();
        } catch (const std::bad_alloc&) {
            // An exception of another type is not caught here and fails the test.
            ++failedConstructions;
        }
    }
    // Guards against an empty test: had the first round succeeded, the count would be 0 and no
    // failure would have been tried.
    EXPECT_GT(failedConstructions, 5);
    EXPECT_EQ(logger, Logger::Instance());
    logger->Log(1, 4, "after %d failures", failedConstructions);
    // An unloaded filter would have turned the record away, so finding it shows that the switches
    // were loaded.
    EXPECT_EQ(1u, LoggerTestAccess::Records(*logger).size());
}

}  // namespace
