#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/record_pattern.h"
#include "tests/support/registry_fixture.h"

namespace {

// Long enough for a slow machine and for the exit's bound on its wait for workers (10 s), or a
// stop's (10 s and 1 s more); a child still running then has hung.
const DWORD kChildTimeoutMs = 60000;
const int kRecords = 20000;  // what the child logs

class ProcessEndTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SetDword("orvosvc_logging", 1);
    }

    // Runs the child to its end and returns its exit status; a hang fails the test.
    std::optional<DWORD> RunChild(const std::vector<std::string>& arguments) {
        const std::optional<DWORD> status = RunProcessWithin(SiblingProgram("process_end_child.exe"), arguments,
                                                             kChildTimeoutMs);
        EXPECT_TRUE(status.has_value()) << "the child hung and was ended after " << kChildTimeoutMs << " ms";
        return status;
    }

    ScratchFolder folder;
};

// Which of the records 0 to kRecords - 1 the log lacks, or holds out of order: a record a write
// that the end cut short may stand twice, its first place in order.
std::string MissingRecords(const std::vector<std::string>& messages) {
    int next = 0;
    for (const std::string& message : messages) {
        if (message == "record " + std::to_string(next)) ++next;
    }
    if (next == kRecords) return std::string();
    return "the records from " + std::to_string(next) + " on are missing or out of order (" +
           std::to_string(messages.size()) + " lines)";
}

TEST_F(ProcessEndTest, EveryRecordReachesTheLogHoweverTheProcessEndsAndTheEndStaysItsOwn) {
    const struct {
        const char* end;
        const char* chained;  // the program's own handler of this end, which runs after the logger's
        // Only that it ends, with every record: under Wine a stack overflow can spend what is left
        // of the stack before any filter runs; Wine then ends the thread, and the process's status
        // is whatever its last thread left (on Windows, 0xC00000FD either way).
        bool endDecidedBySystem;
    } kCases[] = {
        // clang-format off
        {"return",                 nullptr,     false},
        {"exit",                   nullptr,     false},
        {"exit-process",           nullptr,     false},
        {"exit-process-elsewhere", nullptr,     false},
        {"_exit",                  nullptr,     false},
        {"abort",                  "abort",     false},
        {"terminate",              "terminate", false},
        {"uncaught",               "terminate", false},
        {"access-violation",       "filter",    false},
        {"stack-overflow",         "filter",    true},
        {"throwing-worker",        "terminate", false},
        {"log-at-exit",            nullptr,     false},
        // clang-format on
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.end);
        const std::string bareLog = folder.File(std::string("bare-") + c.end + ".log");
        const std::optional<DWORD> bareStatus = RunChild({c.end, bareLog, "bare"});
        const std::string log = folder.File(std::string(c.end) + ".log");
        const std::optional<DWORD> status = RunChild({c.end, log});
        if (!bareStatus || !status) continue;
        EXPECT_EQ("", MissingRecords(Messages(ReadWholeFile(log))));
        if (c.endDecidedBySystem) continue;
        EXPECT_EQ(*bareStatus, *status) << "the logger changed the exit status";
        for (const char* handler : {"filter", "abort", "terminate"}) {
            // A terminate handler ends with abort(): the abort handler runs after it.
            const bool called = c.chained != nullptr &&
                                (std::string(c.chained) == handler ||
                                 (std::string(c.chained) == "terminate" && std::string(handler) == "abort"));
            EXPECT_EQ(called, FileExists(log + ".chained-" + handler)) << "the " << handler << " handler";
        }
    }
}

TEST_F(ProcessEndTest, AWriterHeldUpInASystemCallNeverHoldsUpStopOrTheExitNorRunsOnFreedMemory) {
    const struct {
        const char* name;
        const char* way;
        bool recordWritten;  // the one record the child logs reaches the log
    } kCases[] = {
        {"Stop() gives up a writer whose every write blocks, and the owner deletes the logger", "blocked-writer",
         false},
        {"a static owner is destroyed after the exit gave up on a stalled write, which then goes on",
         "stalled-static-owner", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string log = folder.File(std::string(c.way) + ".log");
        const std::optional<DWORD> status = RunChild({c.way, log});
        if (status) {
            EXPECT_EQ(7u, *status) << "0xC0000005 is a writer that ran on freed memory";
        }
        if (c.recordWritten) {
            EXPECT_EQ(std::vector<std::string>{"record 0"}, Messages(ReadWholeFile(log)));
        }
    }
}

}  // namespace
