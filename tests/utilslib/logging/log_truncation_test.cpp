#include <gtest/gtest.h>

#include <new>
#include <regex>
#include <string>

#include "tests/support/allocation_failure.h"
#include "tests/support/child_process.h"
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

    // The last 50 MiB of the log as it stands.
    std::string NewestBytes() const { return ReadFileRange(logPath, FileSize(logPath) - kKept, kKept); }

    void ExpectMarkerAtTheStart() {
        const std::string marker = ReadFileRange(logPath, 0, kMarkerLength);
        std::smatch date;
        ASSERT_TRUE(std::regex_match(marker, date, std::regex(kTruncationMarkerPattern))) << marker;
        // Day, month, year: the local date of the truncation (unless midnight came in between).
        if (today.wDay == DateNow().wDay) {
            EXPECT_EQ(today.wDay, std::stoi(date[1]));
            EXPECT_EQ(today.wMonth, std::stoi(date[2]));
            EXPECT_EQ(today.wYear, std::stoi(date[3]));
        }
    }

    // The file as it must be after a truncation that kept `kept` and then wrote `line`.
    void ExpectTruncatedTo(Logger& writer, const std::string& kept, const std::string& line) {
        ASSERT_EQ(static_cast<LONGLONG>(kMarkerLength + kept.size() + line.size()), FileSize(logPath));
        ExpectMarkerAtTheStart();
        EXPECT_TRUE(ReadFileRange(logPath, kMarkerLength, static_cast<DWORD>(kept.size())) == kept)
            << "the kept bytes are not the old file's newest bytes";
        EXPECT_EQ(line, ReadFileRange(logPath, static_cast<LONGLONG>(kMarkerLength + kept.size()),
                                      static_cast<DWORD>(line.size())));
        EXPECT_EQ(static_cast<ULONGLONG>(FileSize(logPath)), LoggerTestAccess::LogFileSize(writer));
    }
    void ExpectTruncatedTo(const std::string& kept, const std::string& line) { ExpectTruncatedTo(*logger, kept, line); }

    static SYSTEMTIME DateNow() {
        SYSTEMTIME now;
        ::GetLocalTime(&now);
        return now;
    }

    void SetUp() override {
        WriterTest::SetUp();
        today = DateNow();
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
        const std::string newest = NewestBytes();

        LoggerTestAccess::WriteRecord(caseLogger, record);

        if (c.truncated) {
            ExpectTruncatedTo(caseLogger, newest, "boundary\r\n");
        } else {
            EXPECT_EQ(c.size + 10, FileSize(logPath));
            EXPECT_EQ("boundary\r\n", ReadFileRange(logPath, c.size, 10));
            EXPECT_EQ(static_cast<ULONGLONG>(FileSize(logPath)), LoggerTestAccess::LogFileSize(caseLogger));
        }
    }
}

TEST_F(LogTruncationTest, KeepsTheNewest50MiBAfterADatedMarker) {
    MakeLog(kThreshold - 100);
    const std::string newest = NewestBytes();

    Write(std::string(200, 'L'));

    ExpectTruncatedTo(newest, std::string(200, 'L') + "\r\n");
    Write("next");
    EXPECT_EQ("next\r\n", ReadFileRange(logPath, FileSize(logPath) - 6, 6));
}

TEST_F(LogTruncationTest, DisabledTruncationNeverCutsButCountsAndSwitchedOnAgainCutsAtTheNextRecord) {
    MakeLog(kThreshold - 5000);
    Write("opens the file");
    LoggerTestAccess::SetTruncationDisabled(*logger, true);
    Write(std::string(4000, 'a'));
    Write(std::string(4000, 'b'));
    EXPECT_GT(FileSize(logPath), kThreshold) << "never cut while disabled";
    EXPECT_EQ(static_cast<ULONGLONG>(FileSize(logPath)), LoggerTestAccess::LogFileSize(*logger)) << "every byte counted";

    // Switched on again, the next record cuts the file, and what is kept is its newest bytes:
    // those written while truncation was off included.
    const std::string newest = NewestBytes();
    LoggerTestAccess::SetTruncationDisabled(*logger, false);
    Write(std::string(100, 'T'));

    ExpectTruncatedTo(newest, std::string(100, 'T') + "\r\n");
}

TEST_F(LogTruncationTest, AFileOver2Or4GiBKeepsItsRealNewestBytes) {
    // Files that grew while truncation was off: past 2 GiB + 50 MiB the newest bytes lie beyond
    // a 32-bit signed seek, and past 4 GiB beyond any 32-bit count.
    const LONGLONG kSizes[] = {2 * kGiB + 60 * kMiB, 5 * kGiB - 64};
    for (LONGLONG size : kSizes) {
        SCOPED_TRACE(size);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        MakeLog(size);
        const std::string newest = NewestBytes();

        LoggerTestAccess::WriteRecord(caseLogger, std::string(100, 'H'));

        ExpectTruncatedTo(caseLogger, newest, std::string(100, 'H') + "\r\n");
    }
}

TEST_F(LogTruncationTest, ViewersHoldingTheLogThroughATruncationKeepTheSameFile) {
    const struct {
        const char* name;
        DWORD share;
        bool maps;   // a mapped file cannot be shortened: the cut cannot finish
    } kViewers[] = {
        {"sharing read and write", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"sharing read, write and delete", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
        {"mapping the file", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    };
    for (const auto& v : kViewers) {
        SCOPED_TRACE(v.name);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        MakeLog(kThreshold - 100);
        LoggerTestAccess::WriteRecord(caseLogger, "opens the file");
        HANDLE viewer = ::CreateFileA(logPath.c_str(), GENERIC_READ, v.share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, viewer);
        HANDLE mapping = nullptr;
        const void* view = nullptr;
        if (v.maps) {
            mapping = ::CreateFileMappingA(viewer, nullptr, PAGE_READONLY, 0, 0, nullptr);
            ASSERT_NE(nullptr, mapping);
            view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 64 * 1024);
            ASSERT_NE(nullptr, view);
        }
        const LONGLONG grown = FileSize(logPath);
        const std::string newest = NewestBytes();
        const std::string line = std::string(200, 'V') + "\r\n";

        LoggerTestAccess::WriteRecord(caseLogger, std::string(200, 'V'));

        if (!v.maps) {
            ExpectTruncatedTo(caseLogger, newest, line);
            char start[2] = {};
            DWORD read = 0;
            EXPECT_TRUE(::ReadFile(viewer, start, 2, &read, nullptr));
            EXPECT_EQ("**", std::string(start, read)) << "the viewer holds the same file";
        } else {
            // Every byte stays: the marker and the kept bytes over the start, the old bytes after
            // them, and the line at the real end.
            ASSERT_EQ(grown + static_cast<LONGLONG>(line.size()), FileSize(logPath));
            ExpectMarkerAtTheStart();
            EXPECT_TRUE(ReadFileRange(logPath, kMarkerLength, kKept) == newest);
            EXPECT_TRUE(ReadFileRange(logPath, grown - kKept, kKept) == newest) << "the old newest bytes stay";
            EXPECT_EQ(line, ReadFileRange(logPath, grown, static_cast<DWORD>(line.size())));
            EXPECT_EQ(static_cast<ULONGLONG>(FileSize(logPath)), LoggerTestAccess::LogFileSize(caseLogger));
            // No new attempt with the next record: the front still holds the first attempt's bytes.
            LoggerTestAccess::WriteRecord(caseLogger, "next");
            EXPECT_TRUE(ReadFileRange(logPath, kMarkerLength, kKept) == newest) << "cut again at once";
            EXPECT_EQ(grown + static_cast<LONGLONG>(line.size()) + 6, FileSize(logPath));
            ::UnmapViewOfFile(view);
            ::CloseHandle(mapping);
        }
        ::CloseHandle(viewer);

        // Let go, the log is still there, and later lines land in it. After a cut that could not
        // finish, the next attempt comes once a further 1 MiB has been written, and succeeds.
        const int kLater = v.maps ? 300 : 1;
        const std::string later(4000, 'A');
        for (int i = 0; i < kLater; ++i) LoggerTestAccess::WriteRecord(caseLogger, later);
        ASSERT_TRUE(FileExists(logPath));
        ExpectMarkerAtTheStart();
        EXPECT_LT(FileSize(logPath), static_cast<LONGLONG>(kMarkerLength + kKept) + 2 * kMiB);
        EXPECT_EQ(later + "\r\n", ReadFileRange(logPath, FileSize(logPath) - 4002, 4002));
    }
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
    EXPECT_EQ(static_cast<ULONGLONG>(size + 202), LoggerTestAccess::LogFileSize(*logger));

    const std::string newest = NewestBytes();
    Write("again");
    ExpectTruncatedTo(newest, "again\r\n");
}

TEST_F(LogTruncationTest, MemoryRunningOutAtEachStepOfATruncationNeverCostsTheNewestBytes) {
    const std::string record(200, 'M');
    const std::string line = record + "\r\n";
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        MakeLog(kThreshold - 100);
        const std::string newest = NewestBytes();

        int failures = 0;
        {
            AllocationFailure::Scope scope;
            AllocationFailure::FailNthAllocationOnThisThread(n);
            try {
                LoggerTestAccess::WriteRecord(caseLogger, record);
            } catch (const std::bad_alloc&) {
            }
            failures = AllocationFailure::FailedCount();
        }
        if (failures == 0) {
            ExpectTruncatedTo(caseLogger, newest, line);
            break;
        }
        // Untouched, or the line appended to the untouched file.
        const LONGLONG size = FileSize(logPath);
        const bool untouched = ReadFileRange(logPath, size - kKept, kKept) == newest;
        const bool appended = ReadFileRange(logPath, size - kKept - 202, kKept) == newest &&
                              ReadFileRange(logPath, size - 202, 202) == line;
        EXPECT_TRUE(untouched || appended);
    }
}

TEST_F(LogTruncationTest, AWritingProcessEndedAtEachStepOfATruncationLeavesTheNewestBytes) {
    const struct {
        const char* name;
        int step;   // as the child program numbers them
    } kSteps[] = {
        {"kept bytes read", 0},
        {"marker written", 1},
        {"kept bytes written", 2},
        {"file ended", 3},
    };
    for (const auto& s : kSteps) {
        SCOPED_TRACE(s.name);
        MakeLog(kThreshold - 50);
        const std::string newest = NewestBytes();

        const ProcessResult child = RunProcess(SiblingProgram("log_cut_child.exe"), {logPath, std::to_string(s.step)});

        EXPECT_EQ(3u, child.exitCode) << "ended there: " << child.output;
        EXPECT_TRUE(NewestBytes() == newest) << "the newest bytes are gone";
        if (s.step == 3) {
            EXPECT_EQ(static_cast<LONGLONG>(kMarkerLength + kKept), FileSize(logPath));
        }
    }
}

}  // namespace
