// The writer under load, with the real time service: many producers, truncation on the way, and
// producers that do not stop for the stop.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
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
    // The old file's last line (its hole) did not end: the writer ended it before its first record.
    EXPECT_EQ("\r\n", text.substr(recordsStart, 2));
    EXPECT_EQ(std::vector<unsigned>(Producers::kCount, kRecords),
              CheckProducerRecords(Lines(text.substr(recordsStart + 2)), producers));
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

// Child processes that are ended, if still running, when the test leaves.
class ChildProcesses {
public:
    ChildProcesses() = default;
    ~ChildProcesses() {
        for (HANDLE child : handles) {
            if (::WaitForSingleObject(child, 0) == WAIT_TIMEOUT) ::TerminateProcess(child, 0xDEAD);
            ::CloseHandle(child);
        }
    }
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    std::vector<HANDLE> handles;
};

// Whether a line is a whole record of category 1 and level 4: "DD/MM/YYYY HH:MM:SS.mmm, tid: <n>,
// (1:4), " and a message. Checked by hand: a regular expression per line is slow for so many.
bool IsWholeRecord(const std::string& line, std::string* message) {
    static const char kShape[] = "00/00/0000 00:00:00.000";
    if (line.size() < sizeof(kShape) - 1) return false;
    for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if ((kShape[i] == '0') != digit || (!digit && line[i] != kShape[i])) return false;
    }
    const size_t tid = sizeof(kShape) - 1;
    if (line.compare(tid, 7, ", tid: ") != 0) return false;
    const size_t digitsEnd = line.find_first_not_of("0123456789", tid + 7);
    if (digitsEnd == tid + 7 || digitsEnd == std::string::npos || line.compare(digitsEnd, 9, ", (1:4), ") != 0) {
        return false;
    }
    *message = line.substr(digitsEnd + 9);
    return true;
}

TEST_F(LogWriterLoadTest, CopiesOfAProgramLoggingToOneFileAtFullPaceKeepEveryRecordOnceAndWhole) {
    const unsigned kCopies = 4;
    const unsigned kRecords = 150000;
    const DWORD kTimeoutMs = 300000;  // far beyond what a slow machine takes; a copy still running then hangs
    const std::string names = "utilslib_log_share_" + std::to_string(::GetCurrentProcessId());
    HANDLE ready = ::CreateSemaphoreA(nullptr, 0, static_cast<LONG>(kCopies), (names + "_ready").c_str());
    HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, (names + "_go").c_str());
    ASSERT_TRUE(ready != nullptr && go != nullptr);
    ChildProcesses copies;
    for (unsigned copy = 0; copy < kCopies; ++copy) {
        copies.handles.push_back(StartProcess(SiblingProgram("log_share_child.exe"),
                                              {logPath, "copy" + std::to_string(copy), std::to_string(kRecords),
                                               names + "_ready", names + "_go"}));
        ASSERT_NE(nullptr, copies.handles.back());
    }
    // Every copy logs only once all are ready, so that they log side by side.
    for (unsigned copy = 0; copy < kCopies; ++copy) {
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(ready, kTimeoutMs)) << copy << " copies were ready in time";
    }
    ::SetEvent(go);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(kCopies, copies.handles.data(), TRUE, kTimeoutMs))
        << "the copies did not end in time";
    for (unsigned copy = 0; copy < kCopies; ++copy) {
        DWORD exitCode = 0xFFFFFFFF;
        ::GetExitCodeProcess(copies.handles[copy], &exitCode);
        EXPECT_EQ(0u, exitCode) << "copy " << copy << " (log_share_child.cpp's head says what each code means)";
    }
    ::CloseHandle(ready);
    ::CloseHandle(go);

    // Each copy's records in the order it logged them, each once; every line whole.
    std::map<std::string, unsigned> next;
    size_t broken = 0;
    std::string firstProblem;
    for (const std::string& line : Lines(ReadWholeFile(logPath))) {
        std::string message;
        const size_t space = IsWholeRecord(line, &message) ? message.find(' ') : std::string::npos;
        if (space == std::string::npos) {
            if (broken++ == 0) firstProblem = "a line that is not a whole record: " + line.substr(0, 200);
            continue;
        }
        unsigned& expected = next[message.substr(0, space)];
        const unsigned sequence = static_cast<unsigned>(std::stoul(message.substr(space + 1)));
        if (sequence != expected && broken++ == 0) {
            firstProblem = message.substr(0, space) + " has record " + std::to_string(sequence) + " where " +
                           std::to_string(expected) + " was due";
        }
        expected = sequence + 1;
    }
    EXPECT_EQ(0u, broken) << "first: " << firstProblem;
    std::map<std::string, unsigned> all;
    for (unsigned copy = 0; copy < kCopies; ++copy) all["copy" + std::to_string(copy)] = kRecords;
    EXPECT_EQ(all, next) << "records each copy wrote, up to its last";
}

}  // namespace
