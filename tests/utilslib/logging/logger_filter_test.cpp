/*
 * Drives Log calls against a logger whose switches are set directly, and looks at what reaches the
 * queue. A record is queued when logging is enabled and its category and level each share a bit
 * with their mask. The last test sends eight threads through one logger and checks that each
 * record arrives whole, once and in its thread's order.
 */
#include "utilslib/logging/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/logger_test_access.h"
#include "tests/support/registry_fixture.h"
#include "tests/utilslib/logging/producers.h"

using UtilsLib::Logger;
using UtilsLib::LoggerTestAccess;

namespace {

class LoggerFilterTest : public RegistryTest {};

TEST_F(LoggerFilterTest, QueuesWhatPassesEnabledAndBothMasks) {
    const DWORD kAll = 0xFFFFFFFF;
    // Masks are compared bit by bit: category 0x21 passes mask 31 because they share bit 1, while
    // category 0 shares no bit even with kAll. The value -1 has every bit set, so it passes any
    // mask but 0.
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
    // One logger serves all cases, so this is a running count: 1 after the first case, still 1
    // after the next five, then 2.
    size_t expectedRecords = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        LoggerTestAccess::SetFilter(logger, c.enabled, c.categoryMask, c.levelMask);
        logger.Log(c.category, c.level, "%s", c.name);
        if (c.queued) ++expectedRecords;
        const std::vector<std::string> records = LoggerTestAccess::Records(logger);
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

TEST_F(LoggerFilterTest, ManyThreadsLoggingAtOnceQueueEveryRecordWhole) {
    const unsigned kRecords = 2000;
    Logger logger;
    LoggerTestAccess::SetFilter(logger, true, 31, 7);
    Producers producers(logger, kRecords);
    producers.Join();

    const std::vector<std::string> records = LoggerTestAccess::Records(logger);
    EXPECT_EQ(std::vector<unsigned>(Producers::kCount, kRecords), CheckProducerRecords(records, producers));
}

}  // namespace
