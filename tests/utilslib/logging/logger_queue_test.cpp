#include "utilslib/logging/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/allocation_failure.h"
#include "tests/support/logger_test_access.h"
#include "tests/support/registry_fixture.h"
#include "utilslib/logging/log_record.h"

using UtilsLib::Logger;
using UtilsLib::LoggerTestAccess;

namespace {

// Long enough for any wait on a thread that is not held up; a hang fails here instead.
const DWORD kHangMs = 30000;
// Only a block asks for this much at once.
const size_t kBlockAllocationBytes = 512 * 1024;

// One Log call on a thread of its own, started when the test says, so that the test can wait for
// the call to return.
class LoggingThread {
public:
    LoggingThread(Logger& target, const std::string& text) : logger(target), message(text) {
        thread = ::CreateThread(nullptr, 0, &LoggingThread::Run, this, CREATE_SUSPENDED, &threadId);
    }
    ~LoggingThread() {
        if (thread == nullptr) return;
        Start();  // one never started must still end
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
    }
    LoggingThread(const LoggingThread&) = delete;
    LoggingThread& operator=(const LoggingThread&) = delete;

    bool Created() const { return thread != nullptr; }
    DWORD Id() const { return threadId; }
    void Start() { ::ResumeThread(thread); }
    // Whether the call has returned within timeoutMs.
    bool AwaitReturn(DWORD timeoutMs) { return ::WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0; }

private:
    static DWORD WINAPI Run(LPVOID parameter) {
        LoggingThread* self = static_cast<LoggingThread*>(parameter);
        self->logger.Log(1, 4, "%s", self->message.c_str());
        return 0;
    }

    Logger& logger;
    const std::string message;
    DWORD threadId = 0;
    HANDLE thread = nullptr;
};

using LoggerQueueTest = RegistryTest;

TEST_F(LoggerQueueTest, AProducerMakingAFreshBlockHoldsUpNoOtherProducer) {
    // Producer A's record is the longest and finds the newest block too full for it: A makes a
    // fresh block. While A is held inside that allocation, producer B's call returns, whether B's
    // record needs a fresh block as well or fits the newest one.
    const std::string longest(UtilsLib::kMaxRecordLength, 'a');  // the prefix makes the record cut
    const std::string filler(1000, 'f');
    const size_t kShortRecordBytes = 200;  // a short message's record is shorter than this
    const struct {
        const char* name;
        std::string messageOfB;
    } kCases[] = {
        {"B's record needs a fresh block too", "B " + longest},
        {"B's record fits the newest block", "B short"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Logger logger;
        LoggerTestAccess::SetFilter(logger, true, 31, 7);
        // Fills the newest block until the longest record no longer fits it; a short one still
        // does, since the last filler took less room than the longest record needs.
        logger.Log(1, 4, "%s", filler.c_str());
        while (!LoggerTestAccess::NeedsBlockFor(logger, UtilsLib::kMaxRecordLength)) {
            logger.Log(1, 4, "%s", filler.c_str());
        }
        ASSERT_FALSE(LoggerTestAccess::NeedsBlockFor(logger, kShortRecordBytes));
        const size_t filled = LoggerTestAccess::Records(logger).size();

        LoggingThread a(logger, "A " + longest);
        LoggingThread b(logger, c.messageOfB);
        ASSERT_TRUE(a.Created() && b.Created()) << ::GetLastError();
        AllocationFailure::Scope scope;  // dropped first: lets A go on before the threads are waited for
        AllocationFailure::HoldNextAllocationOfAtLeast(kBlockAllocationBytes, a.Id());
        a.Start();
        ASSERT_TRUE(AllocationFailure::AwaitHeldAllocation(kHangMs)) << "A never asked for a fresh block";

        b.Start();
        EXPECT_TRUE(b.AwaitReturn(kHangMs)) << "B's Log did not return while A was making its block";

        AllocationFailure::ReleaseHeldAllocation();
        ASSERT_TRUE(a.AwaitReturn(kHangMs)) << "A's Log did not return once its block was made";
        const std::vector<std::string> records = LoggerTestAccess::Records(logger);
        ASSERT_EQ(filled + 2, records.size()) << "a record was lost or queued twice";
        EXPECT_NE(std::string::npos, records[filled].find(", B "))
            << "B's record is not queued ahead of A's: " << records[filled].substr(0, 60);
        EXPECT_NE(std::string::npos, records[filled + 1].find(", A a"))
            << "A's record is not queued behind B's: " << records[filled + 1].substr(0, 60);
    }
}

}  // namespace
