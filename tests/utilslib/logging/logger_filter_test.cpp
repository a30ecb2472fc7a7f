#include "utilslib/logging/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/logger_test_access.h"
#include "tests/support/registry_fixture.h"

using UtilsLib::Logger;
using UtilsLib::LoggerTestAccess;

namespace {

class LoggerFilterTest : public RegistryTest {};

TEST_F(LoggerFilterTest, QueuesWhatPassesEnabledAndBothMasks) {
    const DWORD kAll = 0xFFFFFFFF;
    const struct {
        const char* name;
        bool enabled;
        DWORD categoryMask;
        DWORD levelMask;
        int category;
        int level;
        bool queued;
    } kCases[] = {
        {"default masks", true, 31, 7, 1, 4, true},
        {"switched off", false, 31, 7, 1, 4, false},
        {"category outside", true, 31, 7, 0x20, 4, false},
        {"level outside", true, 31, 7, 1, 8, false},
        {"category 0", true, kAll, kAll, 0, 4, false},
        {"level 0", true, kAll, kAll, 1, 0, false},
        {"one of several category bits", true, 31, 7, 0x21, 4, true},
        {"one of several level bits", true, 31, 7, 1, 0x0C, true},
        {"category -1", true, 0x40000000, 7, -1, 4, true},
        {"level -1", true, 31, 0x80000000, 1, -1, true},
        {"category mask 0", true, 0, 7, -1, -1, false},
        {"level mask 0", true, 31, 0, -1, -1, false},
    };
    Logger logger;
    size_t expectedRecords = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        LoggerTestAccess::SetFilter(logger, c.enabled, c.categoryMask, c.levelMask);
        logger.Log(c.category, c.level, "%s", c.name);
        if (c.queued) ++expectedRecords;
        const std::deque<std::string> records = LoggerTestAccess::Records(logger);
        ASSERT_EQ(expectedRecords, records.size());
        if (c.queued) {
            EXPECT_NE(std::string::npos, records.back().find(c.name));
        }
    }
}

TEST_F(LoggerFilterTest, WithNoSettingsNothingIsQueued) {
    Logger logger;
    logger.Log(1, 4, "GrantDirectoryAccessToLocalSystem Failed with error code %d", 5);
    EXPECT_TRUE(LoggerTestAccess::Records(logger).empty());
}

struct Producer {
    Logger* logger;
    HANDLE go;
    unsigned index;
    DWORD threadId;
    static constexpr unsigned kRecords = 2000;

    static DWORD WINAPI Run(LPVOID parameter) {
        Producer* self = static_cast<Producer*>(parameter);
        self->threadId = ::GetCurrentThreadId();
        ::WaitForSingleObject(self->go, INFINITE);
        for (unsigned sequence = 0; sequence < kRecords; ++sequence) {
            self->logger->Log(1, 4, "producer %u record %u %s", self->index, sequence, "payload");
        }
        return 0;
    }
};

TEST_F(LoggerFilterTest, ManyThreadsLoggingAtOnceQueueEveryRecordWhole) {
    const unsigned kProducers = 8;
    Logger logger;
    LoggerTestAccess::SetFilter(logger, true, 31, 7);
    HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<Producer> producers(kProducers);
    std::vector<HANDLE> threads;
    for (unsigned i = 0; i < kProducers; ++i) {
        producers[i] = {&logger, go, i, 0};
        threads.push_back(::CreateThread(nullptr, 0, &Producer::Run, &producers[i], 0, nullptr));
    }
    ::SetEvent(go);
    ::WaitForMultipleObjects(kProducers, threads.data(), TRUE, INFINITE);
    for (HANDLE thread : threads) ::CloseHandle(thread);
    ::CloseHandle(go);

    const std::deque<std::string> records = LoggerTestAccess::Records(logger);
    ASSERT_EQ(kProducers * Producer::kRecords, records.size());
    const std::regex shape(
        R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}, tid: (\d+), \(1:4\), producer (\d+) record (\d+) payload)");
    std::vector<unsigned> next(kProducers, 0);
    for (const std::string& record : records) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(record, match, shape)) << record;
        const unsigned producer = static_cast<unsigned>(std::stoul(match[2]));
        ASSERT_LT(producer, kProducers);
        EXPECT_EQ(producers[producer].threadId, std::stoul(match[1]));
        EXPECT_EQ(next[producer], std::stoul(match[3])) << "out of order or repeated: " << record;
        next[producer] = static_cast<unsigned>(std::stoul(match[3])) + 1;
    }
    for (unsigned count : next) EXPECT_EQ(Producer::kRecords, count);
}

}  // namespace
