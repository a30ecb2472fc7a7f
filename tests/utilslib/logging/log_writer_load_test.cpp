// The writer under load, with the real time service: many producers, truncation on the way, and
// producers that do not stop for the stop.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/record_pattern.h"
#include "tests/utilslib/logging/producers.h"
#include "tests/utilslib/logging/writer_test_support.h"

namespace {

// The records in the log, which must each end in "\r\n".
std::vector<std::string> Lines(const std::string& text) {
    EXPECT_EQ("\r\n", text.substr(text.size() < 2 ? 0 : text.size() - 2)) << "the last line has no line end";
    return SplitLines(text);
}

using LogWriterLoadTest = LoggingOnTest;

TEST_F(LogWriterLoadTest, EveryRecordOfManyProducersReachesTheFileOnceAndInOrder) {
    const unsigned kRecords = 10000;
    ASSERT_TRUE(logger->Start());
    Producers producers(*logger, kRecords);
    producers.Join();
    logger->Stop();

    EXPECT_EQ(std::vector<unsigned>(Producers::kCount, kRecords),
              CheckProducerRecords(Lines(ReadWholeFile(logPath)), producers));
}

TEST_F(LogWriterLoadTest, ATruncationDuringTheRunKeepsEveryRecordAndTheLayout) {
    const unsigned kRecords = 10000;
    const LONGLONG kThreshold = 1073741824;
    const DWORD kKept = 52428800;
    // About 5 MiB of records will be written: the file crosses 1 GiB half way through them.
    const LONGLONG start = kThreshold - 2 * 1024 * 1024;
    MakeSparseFile(logPath, start, "");

    ASSERT_TRUE(logger->Start());
    Producers producers(*logger, kRecords);
    producers.Join();
    logger->Stop();

    const std::string text = ReadWholeFile(logPath);
    const std::regex marker(kTruncationMarkerPattern);
    ASSERT_GT(text.size(), 58u + kKept);
    EXPECT_TRUE(std::regex_match(text.substr(0, 58), marker)) << text.substr(0, 58);
    // The kept part: the old file's hole, then the records written before the truncation; it ends
    // where the count ended, after a whole line, and the line that crossed 1 GiB follows it.
    const size_t recordsStart = text.find_first_not_of('\0', 58);
    const size_t keptEnd = 58 + kKept;
    ASSERT_LT(recordsStart, keptEnd) << "records were written before the truncation";
    const LONGLONG writtenBefore = static_cast<LONGLONG>(keptEnd - recordsStart);
    const LONGLONG crossingLine = kThreshold - start - writtenBefore;
    EXPECT_GT(crossingLine, 0);
    EXPECT_LT(crossingLine, 200) << "the truncation came with the line that reached 1 GiB";
    EXPECT_EQ('\n', text[keptEnd - 1]);
    EXPECT_TRUE(std::regex_search(text.substr(keptEnd, 30), std::regex("^" + kTimestampPattern)));
    EXPECT_EQ(std::vector<unsigned>(Producers::kCount, kRecords),
              CheckProducerRecords(Lines(text.substr(recordsStart)), producers));
    EXPECT_EQ(std::string::npos, text.find("** Log file was truncated", 58)) << "one truncation only";
}

TEST_F(LogWriterLoadTest, AStopReturnsWhileProducersGoOnAndLosesNothingLoggedBeforeIt) {
    ASSERT_TRUE(logger->Start());
    Producers producers(*logger, 0);
    // Let the producers get going, then stop while they go on.
    producers.AwaitGoing();
    std::vector<unsigned> loggedBeforeStop;
    for (unsigned i = 0; i < Producers::kCount; ++i) loggedBeforeStop.push_back(producers.Logged(i));

    logger->Stop();
    producers.Join();

    const std::vector<unsigned> written = CheckProducerRecords(Lines(ReadWholeFile(logPath)), producers);
    for (unsigned i = 0; i < Producers::kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(written[i], loggedBeforeStop[i]);
    }
}

}  // namespace
