#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/allocation_failure.h"
#include "tests/support/record_pattern.h"
#include "tests/utilslib/logging/writer_test_support.h"

using UtilsLib::Logger;
using UtilsLib::LoggerTestAccess;

namespace {

const LONGLONG kThreshold = 1073741824;   // 1 GiB
const DWORD kKept = 52428800;             // 50 MiB
const size_t kMarkerLength = 58;
const LONGLONG kGiB = 1LL << 30;
const LONGLONG kMiB = 1LL << 20;

// Bytes that differ from one offset to the next, so that a misplaced range shows.
std::string Pattern(size_t length) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + (i * 7 + i / 64) % 26);
    return text;
}

// Truncation works on the writer's file directly, record by record, on the test's thread.
class LogTruncationTest : public WriterTest {
protected:
    // A log of size bytes whose last MiB is a pattern and the rest a sparse hole.
    void MakeLog(LONGLONG size) { MakeSparseFile(logPath, size, Pattern(kMiB)); }

    void Write(const std::string& record) { LoggerTestAccess::WriteRecord(*logger, record); }

    // The file as it must be after a truncation that kept `kept` and then wrote `line`.
    void ExpectTruncatedTo(const std::string& kept, const std::string& line) {
        ASSERT_EQ(static_cast<LONGLONG>(kMarkerLength + kept.size() + line.size()), FileSize(logPath));
        const std::string marker = ReadFileRange(logPath, 0, kMarkerLength);
        const std::regex shape(kTruncationMarkerPattern);
        std::smatch date;
        ASSERT_TRUE(std::regex_match(marker, date, shape)) << marker;
        // Day, month, year: the local date of the truncation (unless midnight came in between).
        if (today.wDay == dateAfter().wDay) {
            EXPECT_EQ(today.wDay, std::stoi(date[1]));
            EXPECT_EQ(today.wMonth, std::stoi(date[2]));
            EXPECT_EQ(today.wYear, std::stoi(date[3]));
        }
        EXPECT_TRUE(ReadFileRange(logPath, kMarkerLength, static_cast<DWORD>(kept.size())) == kept)
            << "the kept bytes are not the old file's newest bytes";
        EXPECT_EQ(line, ReadFileRange(logPath, static_cast<LONGLONG>(kMarkerLength + kept.size()),
                                      static_cast<DWORD>(line.size())));
        EXPECT_EQ(static_cast<DWORD>(FileSize(logPath)), LoggerTestAccess::LogFileSize(*logger));
    }

    static SYSTEMTIME dateAfter() {
        SYSTEMTIME now;
        ::GetLocalTime(&now);
        return now;
    }

    void SetUp() override {
        WriterTest::SetUp();
        ::GetLocalTime(&today);
    }

    SYSTEMTIME today;
};

TEST_F(LogTruncationTest, TruncatesWhenTheLineWouldTakeTheFileTo1GiB) {
    const std::string record = "boundary";   // a line of 10 bytes
    const struct {
        const char* name;
        LONGLONG size;
        bool truncated;
    } kCases[] = {
        {"one byte short", kThreshold - 11, false},
        {"exactly 1 GiB", kThreshold - 10, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        MakeLog(c.size);
        const std::string newest = ReadFileRange(logPath, c.size - kKept, kKept);

        LoggerTestAccess::WriteRecord(caseLogger, record);

        if (c.truncated) {
            EXPECT_EQ(static_cast<LONGLONG>(kMarkerLength + kKept + 10), FileSize(logPath));
            EXPECT_TRUE(ReadFileRange(logPath, kMarkerLength, kKept) == newest);
        } else {
            EXPECT_EQ(c.size + 10, FileSize(logPath));
            EXPECT_EQ("boundary\r\n", ReadFileRange(logPath, c.size, 10));
        }
        EXPECT_EQ(static_cast<DWORD>(FileSize(logPath)), LoggerTestAccess::LogFileSize(caseLogger));
    }
}

TEST_F(LogTruncationTest, KeepsTheNewest50MiBAfterADatedMarker) {
    const LONGLONG size = kThreshold - 100;
    MakeLog(size);
    const std::string newest = ReadFileRange(logPath, size - kKept, kKept);

    Write(std::string(200, 'L'));

    ExpectTruncatedTo(newest, std::string(200, 'L') + "\r\n");
    Write("next");
    EXPECT_EQ("next\r\n", ReadFileRange(logPath, FileSize(logPath) - 6, 6));
}

TEST_F(LogTruncationTest, DisabledTruncationNeverTruncatesAndStopsCounting) {
    const LONGLONG size = kThreshold - 100;
    MakeLog(size);
    LoggerTestAccess::SetTruncationDisabled(*logger, true);

    Write(std::string(200, 'a'));
    Write(std::string(200, 'b'));

    EXPECT_EQ(size + 404, FileSize(logPath));
    EXPECT_EQ(static_cast<DWORD>(size), LoggerTestAccess::LogFileSize(*logger)) << "stays at the size found at open";
}

TEST_F(LogTruncationTest, KeepsThePartEndingWhereTheCountPoints) {
    const LONGLONG size = kThreshold - 5000;
    MakeLog(size);
    const std::string newest = ReadFileRange(logPath, size - kKept, kKept);
    // Lines written while truncation is off are not counted...
    LoggerTestAccess::SetTruncationDisabled(*logger, true);
    Write("uncounted one");
    Write("uncounted two");
    LoggerTestAccess::SetTruncationDisabled(*logger, false);

    // ...so when it is on again, the kept part ends where the count stopped, and they are dropped.
    const std::string record(5000, 'T');
    Write(record);

    ExpectTruncatedTo(newest, record + "\r\n");
}

TEST_F(LogTruncationTest, AReaderThatForbidsDeletionStillGetsTheSameLayout) {
    const LONGLONG size = kThreshold - 100;
    MakeLog(size);
    Write("opens the file");
    // A log viewer: reading, sharing read and write but not delete.
    HANDLE reader = ::CreateFileA(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    const LONGLONG grown = FileSize(logPath);
    const std::string newest = ReadFileRange(logPath, grown - kKept, kKept);

    Write(std::string(200, 'R'));

    ExpectTruncatedTo(newest, std::string(200, 'R') + "\r\n");
    char start[2] = {};
    DWORD read = 0;
    EXPECT_TRUE(::ReadFile(reader, start, 2, &read, nullptr));
    EXPECT_EQ("**", std::string(start, read)) << "the reader sees the new file";
    ::CloseHandle(reader);
}

TEST_F(LogTruncationTest, WithoutMemoryForTheKeptPartTheFileIsLeftAndTriedAgainLater) {
    const LONGLONG size = kThreshold - 100;
    MakeLog(size);
    {
        AllocationFailure::Scope scope;
        AllocationFailure::FailAllocationsOfAtLeast(kKept);
        Write(std::string(200, 'N'));
        EXPECT_EQ(1, AllocationFailure::FailedCount());
    }
    EXPECT_EQ(size + 202, FileSize(logPath));
    EXPECT_EQ(std::string(200, 'N') + "\r\n", ReadFileRange(logPath, size, 202));
    EXPECT_EQ(static_cast<DWORD>(size + 202), LoggerTestAccess::LogFileSize(*logger));

    const std::string newest = ReadFileRange(logPath, size + 202 - kKept, kKept);
    Write("again");
    ExpectTruncatedTo(newest, "again\r\n");
}

TEST_F(LogTruncationTest, AFileFarBeyondTheCountKeepsItsRealNewestBytes) {
    // Files that grew while truncation was off: past 2 GiB + 50 MiB the newest bytes lie beyond
    // a 32-bit signed seek, and past 4 GiB beyond the 32-bit count itself.
    const LONGLONG kSizes[] = {2 * kGiB + 60 * kMiB, 5 * kGiB - 64};
    for (LONGLONG size : kSizes) {
        SCOPED_TRACE(size);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        MakeLog(size);
        const std::string newest = ReadFileRange(logPath, size - kKept, kKept);

        LoggerTestAccess::WriteRecord(caseLogger, std::string(100, 'H'));

        EXPECT_EQ(static_cast<LONGLONG>(kMarkerLength + kKept + 102), FileSize(logPath));
        EXPECT_TRUE(ReadFileRange(logPath, kMarkerLength, kKept) == newest) << "not the newest 50 MiB";
        EXPECT_EQ(std::string(100, 'H') + "\r\n", ReadFileRange(logPath, kMarkerLength + kKept, 102));
    }
}

int createCalls = 0;

// The second open (the one after the delete) fails; the others are real.
HANDLE WINAPI CreateFileFailingTheSecondTime(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                             DWORD disposition, DWORD attributes, HANDLE templateFile) {
    if (++createCalls == 2) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileA(name, access, share, security, disposition, attributes, templateFile);
}

TEST_F(LogTruncationTest, ACreateThatFailsAfterTheDeleteStartsAFreshFileWithTheNextRecord) {
    LoggerTestAccess::SetCreateFile(*logger, &CreateFileFailingTheSecondTime);
    MakeLog(kThreshold - 100);
    Write("opens the file");

    Write(std::string(200, 'X'));  // the old file is deleted and no new one can be made
    EXPECT_FALSE(FileExists(logPath));
    EXPECT_FALSE(LoggerTestAccess::LogFileOpen(*logger));

    Write("next");
    EXPECT_EQ("next\r\n", ReadWholeFile(logPath));
    EXPECT_EQ(6u, LoggerTestAccess::LogFileSize(*logger));
    EXPECT_EQ(3, createCalls);
}

}  // namespace
