#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/record_pattern.h"
#include "tests/support/registry_fixture.h"
#include "utilslib/runtime/process_end.h"

namespace {

// Long enough for a slow machine and for every bound of an end; a child still running then has
// hung.
const DWORD kChildTimeoutMs = 60000;
const int kRecords = 2000;  // "record 0" to "record 1999": what most modes log
const DWORD kOwnExitCode = 7;
const DWORD kAbortStatus = 3;

const char kChild[] = "end_safety_child.exe";

class EndSafetyTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SetDword("orvosvc_logging", 1);
    }

    // Runs the child to its end and returns its exit status; a hang fails the test.
    std::optional<DWORD> RunChild(const std::vector<std::string>& arguments) {
        const std::optional<DWORD> status = RunProcessWithin(SiblingProgram(kChild), arguments, kChildTimeoutMs);
        EXPECT_TRUE(status.has_value()) << "the child hung and was ended after " << kChildTimeoutMs << " ms";
        return status;
    }

    std::string LogOf(const std::string& name) const { return folder.File(name + ".log"); }

    ScratchFolder folder;
};

// What the log lacks of "record 0" to "record <count - 1>" and then of `more`, in that order;
// empty when nothing. A record that a write cut short by the end may stand twice.
std::string Missing(const std::string& log, int count, const std::vector<std::string>& more = {}) {
    std::vector<std::string> wanted;
    for (int i = 0; i < count; ++i) wanted.push_back("record " + std::to_string(i));
    wanted.insert(wanted.end(), more.begin(), more.end());
    const std::vector<std::string> messages = Messages(ReadWholeFile(log));
    size_t next = 0;
    for (const std::string& message : messages) {
        if (next < wanted.size() && message == wanted[next]) ++next;
    }
    if (next == wanted.size()) return std::string();
    return "the log lacks \"" + wanted[next] + "\" and what follows it (" + std::to_string(messages.size()) + " lines)";
}

// The log held as a program that does not share it for writing holds it: the logger's open is a
// sharing violation while the handle is open.
HANDLE HoldLog(const std::string& path) {
    HANDLE held = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, held) << "cannot hold the log: " << ::GetLastError();
    return held;
}

TEST_F(EndSafetyTest, ExitProcessKeepsEveryRecordWhoseLogReturnedWhateverTheOtherThreadsDid) {
    // The system ends the producers wherever they are, in the queue's lock too: every record whose
    // Log() had returned is written, over several runs.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("four busy producers, run " + std::to_string(run));
        const std::string log = LogOf("busy" + std::to_string(run));
        const std::optional<DWORD> status = RunChild({"busy-exit-process", log});
        if (!status) continue;
        ASSERT_EQ(kOwnExitCode, *status);
        const std::vector<std::string> counts = SplitLines(ReadWholeFile(log + ".counts"));
        ASSERT_EQ(4u, counts.size());
        std::vector<std::set<long>> seen(4);
        for (const std::string& message : Messages(ReadWholeFile(log))) {
            int producer = -1;
            long index = -1;
            if (std::sscanf(message.c_str(), "p%d %ld", &producer, &index) == 2 && producer >= 0 && producer < 4) {
                seen[static_cast<size_t>(producer)].insert(index);
            }
        }
        for (size_t producer = 0; producer < 4; ++producer) {
            const long finished = std::stol(counts[producer]);
            long first = 0;
            while (first < finished && seen[producer].count(first) == 1) ++first;
            EXPECT_EQ(finished, first) << "producer " << producer << " lost record " << first << " of the " << finished
                                       << " whose Log() returned";
        }
    }

    const struct {
        const char* name;
        const char* mode;
        std::vector<std::string> after;  // what the log holds after the records
    } kCases[] = {
        {"records logged by exit work after the exit stopped the writer", "exit-logs-after-the-stop", {"at the exit"}},
        {"a producer the end ended held the queue's lock", "queue-held-exit-process", {}},
        {"a logger started through a Thread&", "started-through-thread", {}},
        {"a write the system holds is abandoned at the bound", "write-held-exit-process", {}},
        {"a lock the system holds is abandoned at the bound", "lock-held-exit-process", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string log = LogOf(c.mode);
        const std::optional<DWORD> status = RunChild({c.mode, log});
        if (!status) continue;
        EXPECT_EQ(kOwnExitCode, *status);
        EXPECT_EQ("", Missing(log, kRecords, c.after));
    }
}

TEST_F(EndSafetyTest, ExitProcessWritesNothingQueuedAfterTheOwnersStopAndNeverWaitsForAHeldLog) {
    const std::string stoppedLog = LogOf("queued-after-stop");
    const std::optional<DWORD> stopped = RunChild({"queued-after-stop", stoppedLog});
    if (stopped) {
        EXPECT_EQ(kOwnExitCode, *stopped);
        EXPECT_EQ(std::vector<std::string>{"before the stop"}, Messages(ReadWholeFile(stoppedLog)))
            << "a record queued after the owner's Stop() stays queued";
    }

    const std::string heldLog = LogOf("held-log-exit-process");
    HANDLE held = HoldLog(heldLog);
    const std::optional<DWORD> status = RunChild({"held-log-exit-process", heldLog});
    if (status) {
        EXPECT_EQ(kOwnExitCode, *status) << "the end gives up on a held log at its bound";
    }
    ::CloseHandle(held);
}

TEST_F(EndSafetyTest, ACrashWithTheHeapsLockHeldEndsAsWithoutTheLoggerAndWritesTheQueuedRecord) {
    const struct {
        const char* crash;
        // Under Wine a stack overflow may end the thread before any filter runs; the process's
        // status is then whatever its last thread left (0xC00000FD on Windows either way).
        bool statusDecidedBySystem;
    } kCases[] = {
        {"av", false},
        {"so", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.crash);
        const std::optional<DWORD> bare = RunChild({"heap-locked", LogOf("bare"), c.crash, "bare"});
        const std::string log = LogOf(std::string("heap-locked-") + c.crash);
        const std::optional<DWORD> status = RunChild({"heap-locked", log, c.crash});
        if (!bare || !status) continue;
        EXPECT_NE(4u, *status) << "the records were not flushed before the crash";
        if (!c.statusDecidedBySystem) {
            EXPECT_EQ(*bare, *status) << "the logger changed the exit status";
        }
        EXPECT_EQ("", Missing(log, kRecords, {"record last"}));
    }
}

TEST_F(EndSafetyTest, AProcessThatSurvivesAnExceptionGoesOnLoggingAndItsLaterEndHasItsOwnBound) {
    const char* const kWays[] = {"filter", "sigsegv", "vectored"};
    const struct {
        const char* then;
        DWORD status;
    } kEnds[] = {
        {"return", kOwnExitCode},
        {"abort", kAbortStatus},
        {"abort-later", kAbortStatus},
    };
    for (const char* way : kWays) {
        for (const auto& end : kEnds) {
            SCOPED_TRACE(std::string(way) + ", then " + end.then);
            // The C runtime's longjmp out of an exception handler does not work under 32-bit Wine:
            // where the program without the logger cannot recover, there is nothing to compare.
            const std::optional<DWORD> bare = RunChild({"survives", LogOf("bare"), way, end.then, "bare"});
            if (!bare || *bare != end.status) continue;
            const std::string log = LogOf(std::string(way) + "-" + end.then);
            const std::optional<DWORD> status = RunChild({"survives", log, way, end.then});
            if (!status) continue;
            EXPECT_EQ(end.status, *status) << "4: the record logged after the exception was not flushed in a second";
            EXPECT_EQ("", Missing(log, kRecords, {"after the exception", "at the end"}));
        }
    }
}

TEST_F(EndSafetyTest, EndWorkThatCrashesOrHoldsTheRegistryNeitherLoopsNorHangsTheEnd) {
    const std::string log = LogOf("work-crashes-inside");
    RunChild({"work-crashes-inside", log});
    EXPECT_EQ(std::vector<std::string>{"entered"}, SplitLines(ReadWholeFile(log + ".entries")))
        << "work that crashed inside itself was entered again";

    // Work left with a longjmp, whose handler's destructors never ran (32-bit code), is no end
    // under way when the thread's next end comes.
    const std::string leftLog = LogOf("work-left-by-longjmp");
    const std::optional<DWORD> left = RunChild({"work-left-by-longjmp", leftLog});
    if (left) {
        EXPECT_EQ(kAbortStatus, *left);
        EXPECT_EQ("", Missing(leftLog, kRecords, {"at the end"}));
    }

    // One thread's end work never returns and holds the registry's lock; another thread's crash
    // ends the process all the same, within its own bound, as the crash it is.
    const std::optional<DWORD> bare = RunChild({"heap-locked", LogOf("bare"), "av", "bare"});
    const std::optional<DWORD> status = RunChild({"end-work-holds-registry", LogOf("registry")});
    if (bare && status) {
        EXPECT_EQ(*bare, *status);
    }
}

TEST_F(EndSafetyTest, AProgramThatCallsTheUnhandledExceptionFilterItselfGoesOn) {
    const std::optional<DWORD> bare = RunChild({"filter-called-by-program", LogOf("bare"), "bare"});
    const std::string log = LogOf("filter-called-by-program");
    const std::optional<DWORD> status = RunChild({"filter-called-by-program", log});
    if (!bare || !status) return;
    EXPECT_EQ(*bare, *status) << "the logger ended a process that went on";
    EXPECT_EQ(std::vector<std::string>{"after the filter"}, Messages(ReadWholeFile(log)));
}

TEST_F(EndSafetyTest, ASecondThreadsEndWaitsForTheFirstOnesCrashOrPassesItsHeldLock) {
    // The second crash's end must neither end the process under the first one's drain nor take
    // the first thread's end as its own. ExitProcess then has ended the crashing thread in its
    // end work, the registry's lock held: it writes all the same.
    const struct {
        const char* mode;
        std::vector<std::string> after;
    } kCases[] = {
        {"two-crash-together", {}},
        {"exit-during-crash", {"record main"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mode);
        const std::string log = LogOf(c.mode);
        const std::optional<DWORD> status = RunChild({c.mode, log});
        if (!status) continue;
        EXPECT_EQ("", Missing(log, 100, c.after));
    }
}

TEST_F(EndSafetyTest, AnAbortThatFindsTheLogHeldWaitsOneBoundNotTwo) {
    // abort() drains, in vain, then calls _exit: that end must not wait for the held log again.
    // Timed beside the same program without the logger; two bounds would be 6 s more.
    const std::string log = LogOf("held-log-abort");
    HANDLE held = HoldLog(log);
    const ULONGLONG bareStart = ::GetTickCount64();
    const std::optional<DWORD> bare = RunChild({"held-log-abort", LogOf("bare"), "bare"});
    const ULONGLONG bareMs = ::GetTickCount64() - bareStart;
    const ULONGLONG start = ::GetTickCount64();
    const std::optional<DWORD> status = RunChild({"held-log-abort", log});
    const ULONGLONG tookMs = ::GetTickCount64() - start;
    ::CloseHandle(held);
    if (!bare || !status) return;
    EXPECT_EQ(*bare, *status);
    const ULONGLONG bound = UtilsLib::ProcessEnd::kWaitLimitMs;
    EXPECT_LT(tookMs, bareMs + bound + bound / 2) << "the logger held the end " << tookMs - bareMs << " ms";
}

TEST_F(EndSafetyTest, AProgramThatHandlesCrashesItselfKeepsItsHandlersAndWritesWhenItAsks) {
    const std::optional<DWORD> kept = RunChild({"leave-crashes", LogOf("leave-crashes")});
    if (kept) {
        EXPECT_EQ(kOwnExitCode, *kept) << "4: a handler of the logger's replaced the program's";
    }

    const struct {
        const char* name;
        const char* then;
        std::vector<std::string> after;
    } kCases[] = {
        {"what was logged before WriteBeforeCrash() is written", "", {}},
        {"the writer goes on running after it", "then-log", {"after the crash handler"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string log = LogOf(std::string("write-before-crash") + c.then);
        const std::optional<DWORD> status = RunChild({"write-before-crash", log, c.then});
        if (!status) continue;
        EXPECT_EQ(kOwnExitCode, *status) << "4: a record logged after it was not flushed";
        EXPECT_EQ("", Missing(log, kRecords, c.after));
    }
}

TEST_F(EndSafetyTest, ACrashWritesTheRecordsHeldForALockedLogOnceTheLockGoesWithinTheBound) {
    const std::string log = LogOf("held-log-crash");
    const std::optional<DWORD> bare = RunChild({"heap-locked", LogOf("bare"), "av", "bare"});
    HANDLE held = HoldLog(log);
    const std::string eventName = "utilslib-test-crash-" + std::to_string(::GetCurrentProcessId());
    HANDLE crashing = ::CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(nullptr, crashing);
    HANDLE child = StartProcess(SiblingProgram(kChild), {"held-log-crash", log, eventName});
    ASSERT_NE(nullptr, child);
    const bool crashed = ::WaitForSingleObject(crashing, kChildTimeoutMs) == WAIT_OBJECT_0;
    ::CloseHandle(held);  // the crash's end is waiting for the log now
    EXPECT_TRUE(crashed) << "the child did not crash";
    const bool ended = ::WaitForSingleObject(child, kChildTimeoutMs) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "the child hung";
    DWORD status = 0;
    if (!ended) ::TerminateProcess(child, 0xDEAD);
    ::GetExitCodeProcess(child, &status);
    ::CloseHandle(child);
    ::CloseHandle(crashing);
    if (!ended) return;
    if (bare) {
        EXPECT_EQ(*bare, status) << "the crash's own status";
    }
    EXPECT_EQ("", Missing(log, kRecords));
}

TEST_F(EndSafetyTest, ACrashDoesNotWaitForAWriterThatAStopGaveUpOn) {
    const std::string log = LogOf("given-up");
    const std::optional<DWORD> status = RunChild({"crash-after-given-up", log});
    if (!status) return;
    const std::string elapsed = ReadWholeFile(log + ".elapsed");
    ASSERT_FALSE(elapsed.empty()) << "the program's own filter was not called";
    // A wait for the writer would have lasted the whole bound: the writer never comes back.
    const unsigned long bound = UtilsLib::ProcessEnd::kWaitLimitMs;
    EXPECT_LT(std::stoul(elapsed), bound) << "the crash waited " << elapsed << " ms for a writer given up on";
}

}  // namespace
