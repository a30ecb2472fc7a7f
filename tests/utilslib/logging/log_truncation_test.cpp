#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/allocation_failure.h"
#include "tests/support/child_process.h"
#include "tests/support/record_pattern.h"
#include "tests/utilslib/logging/writer_test_support.h"

using UtilsLib::LogFileCalls;
using UtilsLib::Logger;
using UtilsLib::LoggerTestAccess;

namespace {

const LONGLONG kThreshold = 1073741824;  // 1 GiB
const DWORD kKept = 52428800;            // 50 MiB
const size_t kMarkerLength = 58;
const std::string kMarkerStart = "** Log file not truncated at ";  // how a cut's marker begins
const LONGLONG kGiB = 1LL << 30;
const LONGLONG kMiB = 1LL << 20;

// Bytes that differ from one offset to the next, so that a misplaced range shows.
std::string Pattern(size_t length) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i)
        text[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + (i * 7 + i / 64) % 26);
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

    // The marker of a cut, or with unfinished that of a cut that could not shorten the file.
    void ExpectMarkerAtTheStart(bool unfinished = false) {
        const std::string marker = ReadFileRange(logPath, 0, kMarkerLength);
        std::smatch date;
        ASSERT_TRUE(std::regex_match(marker, date,
                                     std::regex(unfinished ? kUnfinishedCutMarkerPattern : kTruncationMarkerPattern)))
            << marker;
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
    const std::string record = "boundary";  // a line of 10 bytes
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

TEST_F(LogTruncationTest, ABatchThatStraddles1GiBIsCutAtExactlyTheLineThatWouldReachIt) {
    MakeLog(kThreshold - 1000);
    const std::string original = NewestBytes();
    for (int i = 0; i < 30; ++i) logger->Log(1, 4, "straddling record %02d %s", i, std::string(40, 's').c_str());
    std::vector<std::string> lines;
    for (const std::string& record : LoggerTestAccess::Records(*logger)) lines.push_back(record + "\r\n");

    ASSERT_TRUE(logger->Start());
    StopWriter();

    // The first line that takes the file to 1 GiB comes after the cut; those before it are the
    // newest of the kept bytes.
    LONGLONG size = kThreshold - 1000;
    size_t cutAt = 0;
    std::string before;
    while (cutAt < lines.size() && size + static_cast<LONGLONG>(lines[cutAt].size()) < kThreshold) {
        size += static_cast<LONGLONG>(lines[cutAt].size());
        before += lines[cutAt++];
    }
    ASSERT_LT(cutAt, lines.size()) << "the records never reach 1 GiB";
    std::string after;
    for (size_t i = cutAt; i < lines.size(); ++i) after += lines[i];
    ExpectTruncatedTo(original.substr(before.size()) + before, after);
}

TEST_F(LogTruncationTest, DisabledTruncationNeverCutsButCountsAndSwitchedOnAgainCutsAtTheNextRecord) {
    MakeLog(kThreshold - 5000);
    Write("opens the file");
    LoggerTestAccess::SetTruncationDisabled(*logger, true);
    Write(std::string(4000, 'a'));
    Write(std::string(4000, 'b'));
    EXPECT_GT(FileSize(logPath), kThreshold) << "never cut while disabled";
    EXPECT_EQ(static_cast<ULONGLONG>(FileSize(logPath)), LoggerTestAccess::LogFileSize(*logger))
        << "every byte counted";

    // Switched on again, the next record cuts the file, and what is kept is its newest bytes:
    // those written while truncation was off included.
    const std::string newest = NewestBytes();
    LoggerTestAccess::SetTruncationDisabled(*logger, false);
    Write(std::string(100, 'T'));

    ExpectTruncatedTo(newest, std::string(100, 'T') + "\r\n");
}

TEST_F(LogTruncationTest, AFileOver2Or4GiBKeepsItsRealNewestBytes) {
    // Files that grew while truncation was off: past 2 GiB + 50 MiB the newest bytes lie beyond
    // a 32-bit signed seek, and past 4 GiB beyond any 32-bit count, which would see a file of
    // 4 GiB and a little as a little.
    const LONGLONG kSizes[] = {2 * kGiB + 60 * kMiB, 4 * kGiB + 2 * kMiB, 5 * kGiB - 64};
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
        bool maps;  // a mapped file cannot be shortened: the cut cannot finish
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
            // Every byte from the kept size on stays: the marker, saying that the file was not
            // truncated, and the kept bytes over the start, the old bytes after them, and the
            // line at the real end.
            ASSERT_EQ(grown + static_cast<LONGLONG>(line.size()), FileSize(logPath));
            ExpectMarkerAtTheStart(true);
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

        // Let go, the log is still there, and later lines land in it.
        const std::string later(4000, 'A');
        LoggerTestAccess::WriteRecord(caseLogger, later);
        ASSERT_TRUE(FileExists(logPath));
        ExpectMarkerAtTheStart(v.maps);
        EXPECT_EQ(later + "\r\n", ReadFileRange(logPath, FileSize(logPath) - 4002, 4002));
    }
}

// A viewer that maps the log: while it does, the file cannot be shortened.
class MappingViewer {
public:
    explicit MappingViewer(const std::string& path)
        : file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr)),
          mapping(file == INVALID_HANDLE_VALUE ? nullptr
                                               : ::CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr)),
          view(mapping == nullptr ? nullptr : ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 64 * 1024)) {
        EXPECT_NE(nullptr, view) << "cannot map " << path << ": " << ::GetLastError();
    }
    ~MappingViewer() {
        if (view != nullptr) ::UnmapViewOfFile(view);
        if (mapping != nullptr) ::CloseHandle(mapping);
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }
    MappingViewer(const MappingViewer&) = delete;
    MappingViewer& operator=(const MappingViewer&) = delete;

private:
    HANDLE file;
    HANDLE mapping;
    const void* view;
};

// Lengthens or shortens the log from outside, as another writer's lines or a cut would: the file
// ends with a line end.
void SetFileSize(const std::string& path, LONGLONG size) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << ::GetLastError();
    LARGE_INTEGER end;
    end.QuadPart = size;
    EXPECT_TRUE(::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file)) << ::GetLastError();
    end.QuadPart = size - 2;
    DWORD written = 0;
    EXPECT_TRUE(::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::WriteFile(file, "\r\n", 2, &written, nullptr));
    ::CloseHandle(file);
}

TEST_F(LogTruncationTest, AfterACutThatCouldNotFinishTheNextComesExactly50MiBLaterOrWithAReopen) {
    const struct {
        const char* name;
        LONGLONG pastTheDistance;  // where the file stands, from the failed attempt's end plus 50 MiB
        bool reopened;
        bool cut;
    } kCases[] = {
        {"one byte short of the distance", -1, false, false},
        {"at the distance", 0, false, true},
        {"reopened well short of it", -10 * kMiB, true, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        MakeLog(kThreshold - 100);
        LoggerTestAccess::WriteRecord(caseLogger, "opens the file");
        const LONGLONG attemptEnd = FileSize(logPath);
        {
            MappingViewer viewer(logPath);
            LoggerTestAccess::WriteRecord(caseLogger, std::string(200, 'V'));
        }
        ASSERT_EQ(attemptEnd + 202, FileSize(logPath)) << "the cut could not finish";

        // The lines of other writers count towards the distance as the writer's own do.
        const LONGLONG size = attemptEnd + kKept + c.pastTheDistance;
        SetFileSize(logPath, size);
        if (c.reopened) LoggerTestAccess::File(caseLogger).Close();
        const std::string newest = NewestBytes();
        LoggerTestAccess::WriteRecord(caseLogger, "x");

        if (c.cut) {
            ExpectTruncatedTo(caseLogger, newest, "x\r\n");
        } else {
            EXPECT_EQ(size + 3, FileSize(logPath)) << "tried again too soon";
        }
    }
}

TEST_F(LogTruncationTest, WhileAMappingKeepsTheLogFromBeingCutItStaysBelowTheCeilingAndCountsWhatItLoses) {
    // About 172 MiB of records, the first 100 MiB of which fit below the ceiling.
    const int kRecords = 44000;
    const LONGLONG kCeiling = kThreshold + 2 * kKept;
    const std::string filler(3900, 'm');
    MakeLog(kThreshold - 100);
    Logger caseLogger;
    caseLogger.SetLogFilePath(logPath);
    LoggerTestAccess::WriteRecord(caseLogger, "opens the file");
    {
        MappingViewer viewer(logPath);
        for (int i = 0; i < kRecords; ++i) caseLogger.Log(1, 4, "record %d %s", i, filler.c_str());
        ASSERT_TRUE(caseLogger.Start());
        clock->WakeAll();
        caseLogger.Stop();
        EXPECT_LE(FileSize(logPath), kCeiling);
    }

    // The last line says how many records were lost; the records before it are the oldest, each
    // once and in order: what was lost is the rest.
    const LONGLONG size = FileSize(logPath);
    const std::vector<std::string> tail = SplitLines(ReadFileRange(logPath, size - 64 * 1024, 64 * 1024));
    ASSERT_GE(tail.size(), 3u) << size;
    std::smatch report;
    ASSERT_TRUE(std::regex_match(tail.back(), report,
                                 std::regex(R"(\*\* Log file could not be truncated: (\d+) records lost from )" +
                                            kTimestampPattern + " to " + kTimestampPattern + R"(\*\*)")))
        << tail.back();
    std::smatch lastWritten;
    const std::string& last = tail[tail.size() - 2];
    ASSERT_TRUE(std::regex_search(last, lastWritten, std::regex(R"(record (\d+) m)"))) << last.substr(0, 80);
    EXPECT_EQ(kRecords, std::stoi(lastWritten[1]) + 1 + std::stoi(report[1]));
    EXPECT_GT(std::stoi(report[1]), 0);
    ExpectMarkerAtTheStart(true);

    // With the mapping gone, the next writer cuts the log, and its record follows the kept bytes.
    const std::string newest = NewestBytes();
    Logger next;
    next.SetLogFilePath(logPath);
    EXPECT_TRUE(LoggerTestAccess::WriteRecord(next, "after the mapping"));
    ExpectTruncatedTo(next, newest, "after the mapping\r\n");
}

// Reads of the newest 50 MiB, counted; while `refused`, each fails before it reads a byte, as a
// reader's exclusive lock on them makes it fail on Windows.
struct KeptReads {
    int count = 0;
    bool refused = false;
} keptReads;

BOOL WINAPI ReadFileCountingTheKeptBytes(HANDLE file, LPVOID data, DWORD length, LPDWORD read,
                                         LPOVERLAPPED overlapped) {
    if (length == kKept) {
        ++keptReads.count;
        if (keptReads.refused) {
            *read = 0;
            ::SetLastError(ERROR_LOCK_VIOLATION);
            return FALSE;
        }
    }
    return ::ReadFile(file, data, length, read, overlapped);
}

// The time the writers read: set by the test.
ULONGLONG ticksNow = 0;
ULONGLONG WINAPI TicksNow() { return ticksNow; }

// The line that says how many records the ceiling cost, as a pattern.
std::string LossReportPattern(int lost) {
    return R"(\*\* Log file could not be truncated: )" + std::to_string(lost) + (lost == 1 ? " record" : " records") +
           " lost from " + kTimestampPattern + " to " + kTimestampPattern + R"(\*\*)";
}

TEST_F(LogTruncationTest, AtTheCeilingLinesLeaveRoomForTheReportWhichComesOnceBeforeTheNextLineThatFits) {
    // Other writers took the log to 1000 bytes below the ceiling, and the cut cannot read the
    // newest bytes: a line of 1000 bytes would reach the ceiling, into the room kept for the report.
    const LONGLONG kCeiling = kThreshold + 2 * kKept;
    const LONGLONG kFull = kCeiling - 1000;
    const std::string kLong(998, 'L');
    const struct {
        const char* name;
        std::vector<std::string> records;  // a pass each
        bool stop;                         // the writer stops after them
        std::vector<std::string> added;    // the lines added to the file, as patterns
    } kCases[] = {
        {"two lines lost, reported as the writer stops", {kLong, kLong}, true, {LossReportPattern(2)}},
        {"a line lost, reported before the next that fits, once",
         {kLong, "b", "c"},
         false,
         {LossReportPattern(1), "b", "c"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        LogFileCalls calls = UtilsLib::SystemLogFileCalls();
        calls.readFile = &ReadFileCountingTheKeptBytes;
        calls.tickCount = &TicksNow;  // no minute passes: no second cut
        LoggerTestAccess::SetFileCalls(caseLogger, calls);
        keptReads = KeptReads();
        keptReads.refused = true;
        MakeLog(kFull);

        for (const std::string& record : c.records) LoggerTestAccess::WriteRecord(caseLogger, record);
        if (c.stop) {
            ASSERT_TRUE(caseLogger.Start());
            clock->WakeAll();
            caseLogger.Stop();
        }

        const LONGLONG size = FileSize(logPath);
        EXPECT_LE(size, kCeiling) << "written " << size - kCeiling << " bytes past the ceiling";
        ASSERT_GE(size, kFull);
        const std::vector<std::string> added = SplitLines(ReadFileRange(logPath, kFull,
                                                                        static_cast<DWORD>(size - kFull)));
        std::string shown;  // the lines added, each cut short
        for (const std::string& line : added) shown += "\n  " + line.substr(0, 100);
        ASSERT_EQ(c.added.size(), added.size()) << "lines added:" << shown;
        for (size_t i = 0; i < added.size(); ++i) {
            EXPECT_TRUE(std::regex_match(added[i], std::regex(c.added[i])))
                << "line " << i << ": " << added[i].substr(0, 100);
        }
        EXPECT_EQ(1, keptReads.count) << "the cut was not tried once";
    }
}

TEST_F(LogTruncationTest, AtTheCeilingACutThatFailedIsTriedAgainOnceAFullMinuteHasPassed) {
    const LONGLONG kCeiling = kThreshold + 2 * kKept;
    const std::string kLong(998, 'L');  // a line of 1000 bytes: past the ceiling's room
    const struct {
        const char* name;
        ULONGLONG laterMs;
        int keptReads;
    } kCases[] = {
        {"59 999 ms later: not yet", 59999, 1},
        {"60 000 ms later: tried again", 60000, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        LogFileCalls calls = UtilsLib::SystemLogFileCalls();
        calls.readFile = &ReadFileCountingTheKeptBytes;
        calls.tickCount = &TicksNow;
        LoggerTestAccess::SetFileCalls(caseLogger, calls);
        keptReads = KeptReads();
        keptReads.refused = true;
        MakeLog(kCeiling - 1000);
        ticksNow = 1000000;
        LoggerTestAccess::WriteRecord(caseLogger, kLong);
        ASSERT_EQ(1, keptReads.count) << "the line at the ceiling did not try the cut";

        ticksNow += c.laterMs;
        LoggerTestAccess::WriteRecord(caseLogger, kLong);

        EXPECT_EQ(c.keptReads, keptReads.count)
            << (c.keptReads == 1 ? "tried again too soon" : "not tried again after a minute");
        EXPECT_EQ(kCeiling - 1000, FileSize(logPath)) << "the lines were not lost";
    }
}

TEST_F(LogTruncationTest, AWriterAtTheCeilingCutsOnceTheMappingIsGoneAndFirstSaysWhatWasLost) {
    const LONGLONG kCeiling = kThreshold + 2 * kKept;
    MakeLog(kThreshold - 100);
    Write("opens the file");
    // Every line at the ceiling tries the cut again; none but the first may copy the newest bytes:
    // the later ones have only the shortening left to do.
    LogFileCalls calls = UtilsLib::SystemLogFileCalls();
    calls.readFile = &ReadFileCountingTheKeptBytes;
    calls.tickCount = &TicksNow;  // no minute passes
    LoggerTestAccess::SetFileCalls(*logger, calls);
    keptReads = KeptReads();
    {
        MappingViewer viewer(logPath);
        // Other writers' lines take the file to the ceiling, less than a line's room.
        SetFileSize(logPath, kCeiling - 600);
        Write(std::string(1000, 'a'));
        Write(std::string(1000, 'b'));
        EXPECT_EQ(kCeiling - 600, FileSize(logPath)) << "written past the ceiling";
        ExpectMarkerAtTheStart(true);
    }
    const std::string newest = NewestBytes();

    // The same writer's next line that the ceiling would refuse finishes the cut: the kept bytes
    // are those copied when it reached the ceiling, and nothing was added since.
    Write(std::string(1000, 'c'));

    ExpectMarkerAtTheStart();
    EXPECT_TRUE(ReadFileRange(logPath, kMarkerLength, kKept) == newest);
    const std::string after = ReadFileRange(logPath, kMarkerLength + kKept, 4096);
    const std::vector<std::string> lines = SplitLines(after);
    ASSERT_EQ(2u, lines.size()) << after.substr(0, 200);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\*\* Log file could not be truncated: 2 records lost from )" +
                                                      kTimestampPattern + " to " + kTimestampPattern + R"(\*\*)")))
        << lines[0];
    EXPECT_EQ(std::string(1000, 'c'), lines[1]);
    EXPECT_EQ(static_cast<LONGLONG>(kMarkerLength + kKept + after.size()), FileSize(logPath));
    EXPECT_EQ(1, keptReads.count) << "the newest 50 MiB were read " << keptReads.count
                                  << " times: a try that had only to shorten the file copied them again";
}

TEST_F(LogTruncationTest, ACutThatFinishesEndsTheBackOffOfOneThatCouldNot) {
    MakeLog(kThreshold - 100);
    Write("opens the file");
    const LONGLONG attemptEnd = FileSize(logPath);
    {
        MappingViewer viewer(logPath);
        Write(std::string(200, 'V'));
    }
    ASSERT_EQ(attemptEnd + 202, FileSize(logPath)) << "the mapping did not keep the cut from finishing";

    // 50 MiB later the cut comes again, and finishes.
    SetFileSize(logPath, attemptEnd + 202 + kKept);
    Write("cut");
    ASSERT_EQ(static_cast<LONGLONG>(kMarkerLength + kKept + 5), FileSize(logPath)) << "no cut 50 MiB later";

    // From then on the file is cut at 1 GiB again, not 50 MiB beyond the attempt that failed.
    SetFileSize(logPath, kThreshold - 10);
    const std::string newest = NewestBytes();
    Write("at 1 GiB");
    ExpectTruncatedTo(newest, "at 1 GiB\r\n");
}

TEST_F(LogTruncationTest, AnotherWritersCutEndsTheBackOffOfThisWritersCutThatCouldNot) {
    MakeLog(kThreshold - 100);
    Write("opens the file");
    {
        MappingViewer viewer(logPath);
        Write(std::string(200, 'V'));
    }
    // Another writer, with no wait of its own, cuts the file.
    Logger other;
    other.SetLogFilePath(logPath);
    ASSERT_TRUE(LoggerTestAccess::WriteRecord(other, std::string(200, 'O')));
    ASSERT_LT(FileSize(logPath), kThreshold / 2) << "the other writer did not cut";

    // When the file is full again, this writer cuts it at 1 GiB, not 50 MiB beyond its own attempt.
    SetFileSize(logPath, kThreshold - 10);
    const std::string newest = NewestBytes();
    Write("at 1 GiB");
    ExpectTruncatedTo(newest, "at 1 GiB\r\n");
}

TEST_F(LogTruncationTest, AReadersLockAnywhereButOnTheTurnHoldsOffNeitherTheCutNorTheRecords) {
    const struct {
        const char* name;
        LONGLONG offset;  // of the one byte a reader holds a shared lock on
    } kLocks[] = {
        {"far beyond the data, at 4 GiB", 4 * kGiB},
        {"on the newest bytes", kThreshold - 200},
        // Wine lets the cut write through a lock; on Windows the marker's write would fail and
        // the cut back off.
        {"on the first byte", 0},
    };
    for (const auto& l : kLocks) {
        SCOPED_TRACE(l.name);
        clock->Hold();
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        MakeLog(kThreshold - 100);
        const std::string newest = NewestBytes();
        HANDLE reader = ::CreateFileA(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, reader);
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(l.offset);
        at.OffsetHigh = static_cast<DWORD>(l.offset >> 32);
        ASSERT_TRUE(::LockFileEx(reader, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) << ::GetLastError();
        caseLogger.Log(1, 4, "%s", std::string(200, 'R').c_str());
        const std::string record = LoggerTestAccess::Records(caseLogger).front();

        ASSERT_TRUE(caseLogger.Start());
        clock->WakeAll();
        caseLogger.Stop();

        ExpectTruncatedTo(caseLogger, newest, record + "\r\n");
        ::UnlockFileEx(reader, 0, 1, 0, &at);
        ::CloseHandle(reader);
    }
}

TEST_F(LogTruncationTest, AWriterWhoseTurnComesAfterAnotherCutTheLogCountsTheCutFileAndCutsNoMore) {
    MakeLog(kThreshold - 300);
    Logger other;
    other.SetLogFilePath(logPath);
    // This writer's count stands close to 1 GiB when its turn ends...
    Write("before the other's cut");
    // ...then the other writer's line reaches 1 GiB, and it cuts.
    ASSERT_TRUE(LoggerTestAccess::WriteRecord(other, std::string(400, 'O')));
    const LONGLONG cut = FileSize(logPath);
    ASSERT_LT(cut, kThreshold / 2) << "the other writer did not cut";

    Write(std::string(400, 'T'));

    const std::string text = ReadWholeFile(logPath);
    EXPECT_EQ(cut + 402, static_cast<LONGLONG>(text.size()));
    EXPECT_EQ(std::string(400, 'T') + "\r\n", text.substr(text.size() - 402)) << "not appended to the cut file";
    EXPECT_EQ(std::string::npos, text.find("** Log file was truncated", 1)) << "cut twice";
    EXPECT_EQ(static_cast<ULONGLONG>(FileSize(logPath)), LoggerTestAccess::LogFileSize(*logger));
}

// What the file held when the cut flushed it: seen through the cutting handle, which alone may
// read the file while the cut locks it.
struct FlushWatch {
    int flushes = 0;
    bool fail = false;
    LONGLONG size = 0;
    std::string start;  // the marker and the kept bytes' place
} flushWatch;

BOOL WINAPI WatchingFlush(HANDLE file) {
    ++flushWatch.flushes;
    LARGE_INTEGER size = {};
    LARGE_INTEGER position = {};
    LARGE_INTEGER zero = {};
    ::GetFileSizeEx(file, &size);
    flushWatch.size = size.QuadPart;
    ::SetFilePointerEx(file, zero, &position, FILE_CURRENT);
    ::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
    flushWatch.start.assign(kMarkerLength + kKept, '\0');
    DWORD read = 0;
    ::ReadFile(file, &flushWatch.start[0], static_cast<DWORD>(flushWatch.start.size()), &read, nullptr);
    flushWatch.start.resize(read);
    ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
    if (flushWatch.fail) {
        ::SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return ::FlushFileBuffers(file);
}

TEST_F(LogTruncationTest, TheCutFlushesTheMarkerAndTheKeptBytesBeforeItShortensTheFile) {
    const struct {
        const char* name;
        bool flushFails;
    } kCases[] = {
        {"flushed", false},
        {"the flush fails", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        LogFileCalls calls = UtilsLib::SystemLogFileCalls();
        calls.flushFileBuffers = &WatchingFlush;
        LoggerTestAccess::SetFileCalls(caseLogger, calls);
        flushWatch = FlushWatch();
        flushWatch.fail = c.flushFails;
        MakeLog(kThreshold - 100);
        const LONGLONG grown = FileSize(logPath);
        const std::string newest = NewestBytes();
        const std::string line = std::string(200, 'F') + "\r\n";

        LoggerTestAccess::WriteRecord(caseLogger, std::string(200, 'F'));

        ASSERT_EQ(1, flushWatch.flushes);
        EXPECT_EQ(grown, flushWatch.size) << "shortened before the flush";
        ASSERT_EQ(kMarkerLength + kKept, flushWatch.start.size());
        EXPECT_TRUE(std::regex_match(flushWatch.start.substr(0, kMarkerLength),
                                     std::regex(kUnfinishedCutMarkerPattern)))
            << "the marker, saying the file is not truncated yet, was not written before the flush";
        EXPECT_TRUE(flushWatch.start.substr(kMarkerLength) == newest)
            << "the kept bytes were not written before the flush";
        if (!c.flushFails) {
            ExpectTruncatedTo(caseLogger, newest, line);
        } else {
            // Never shortened unflushed: every byte stays, the marker claims no cut, and the cut
            // backs off.
            EXPECT_EQ(grown + static_cast<LONGLONG>(line.size()), FileSize(logPath));
            ExpectMarkerAtTheStart(true);
            EXPECT_TRUE(NewestBytes().substr(kKept - line.size()) == line);
            LoggerTestAccess::WriteRecord(caseLogger, "next");
            EXPECT_EQ(1, flushWatch.flushes) << "tried again at once";
        }
    }
}

// The write of the kept bytes fails, as a reader's lock inside them makes it fail on Windows.
BOOL WINAPI WriteFileRefusingTheKeptBytes(HANDLE file, LPCVOID data, DWORD length, LPDWORD written,
                                          LPOVERLAPPED overlapped) {
    if (length == kKept) {
        *written = 0;
        ::SetLastError(ERROR_LOCK_VIOLATION);
        return FALSE;
    }
    return ::WriteFile(file, data, length, written, overlapped);
}

TEST_F(LogTruncationTest, ACutWhoseKeptBytesCannotBeWrittenLeavesAMarkerThatClaimsNoCut) {
    MakeLog(kThreshold - 100);
    const LONGLONG grown = FileSize(logPath);
    const std::string newest = NewestBytes();
    LogFileCalls calls = UtilsLib::SystemLogFileCalls();
    calls.writeFile = &WriteFileRefusingTheKeptBytes;
    LoggerTestAccess::SetFileCalls(*logger, calls);

    Write(std::string(200, 'K'));

    ExpectMarkerAtTheStart(true);
    EXPECT_EQ(grown + 202, FileSize(logPath));
    EXPECT_TRUE(ReadFileRange(logPath, grown - kKept, kKept) == newest) << "the newest bytes are gone";
    EXPECT_EQ(std::string(200, 'K') + "\r\n", ReadFileRange(logPath, grown, 202));
}

// A cut whose flush lasts while the test lets another writer run: it signals inFlush and waits
// for flushEnds.
struct SlowFlush {
    HANDLE inFlush = nullptr;
    HANDLE flushEnds = nullptr;
} slowFlush;

BOOL WINAPI FlushSlowly(HANDLE file) {
    ::SetEvent(slowFlush.inFlush);
    ::WaitForSingleObject(slowFlush.flushEnds, INFINITE);
    return ::FlushFileBuffers(file);
}

DWORD WINAPI CutWithAnotherWriter(LPVOID writer) {
    return LoggerTestAccess::WriteRecord(*static_cast<Logger*>(writer), std::string(200, 'C')) ? 0 : 1;
}

TEST_F(LogTruncationTest, RecordsWaitingWhileAnotherWritersCutLastsLongAreAllKept) {
    // The other writer's cut holds the turn for 20 of this writer's passes (12 s), its flush
    // slow; meanwhile this writer's records wait, every one of them.
    const int kRecords = 10005;
    MakeLog(kThreshold - 100);
    Logger cutting;
    cutting.SetLogFilePath(logPath);
    slowFlush.inFlush = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    slowFlush.flushEnds = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    LogFileCalls cuttingCalls = UtilsLib::SystemLogFileCalls();
    cuttingCalls.flushFileBuffers = &FlushSlowly;
    LoggerTestAccess::SetFileCalls(cutting, cuttingCalls);
    clock->passShortSleeps = true;
    LogFileCalls calls = UtilsLib::SystemLogFileCalls();
    calls.tickCount = &SteppedTicks;
    LoggerTestAccess::SetFileCalls(*logger, calls);
    for (int i = 0; i < kRecords; ++i) logger->Log(1, 4, "record %d", i);

    HANDLE cutter = ::CreateThread(nullptr, 0, &CutWithAnotherWriter, &cutting, 0, nullptr);
    ASSERT_NE(nullptr, cutter);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(slowFlush.inFlush, 60000)) << "the other writer did not cut";
    ASSERT_TRUE(logger->Start());
    clock->AwaitSleep();
    RunPasses(20);
    ::SetEvent(slowFlush.flushEnds);
    ::WaitForSingleObject(cutter, INFINITE);
    DWORD cutterResult = 1;
    ::GetExitCodeThread(cutter, &cutterResult);
    ::CloseHandle(cutter);
    ::CloseHandle(slowFlush.inFlush);
    ::CloseHandle(slowFlush.flushEnds);
    StopWriter();

    EXPECT_EQ(0u, cutterResult) << "the other writer's record was not written";
    const std::string after = ReadFileRange(logPath, kMarkerLength + kKept, 2 * 1024 * 1024);
    std::vector<std::string> expected = {std::string(200, 'C')};
    for (int i = 0; i < kRecords; ++i) expected.push_back("record " + std::to_string(i));
    EXPECT_EQ(expected, Messages(after));
}

// Reads of the kept size land in part; every other read is whole.
BOOL WINAPI ReadFileShortOfTheKeptBytes(HANDLE file, LPVOID data, DWORD length, LPDWORD read, LPOVERLAPPED overlapped) {
    return ::ReadFile(file, data, length == kKept ? length / 2 : length, read, overlapped);
}

TEST_F(LogTruncationTest, AShortReadOfTheKeptBytesLeavesTheFileAsItWasAndBacksOff50MiB) {
    const LONGLONG size = kThreshold - 100;
    MakeLog(size);
    const std::string newest = NewestBytes();
    const std::string start = ReadFileRange(logPath, 0, 4096);
    LogFileCalls calls = UtilsLib::SystemLogFileCalls();
    calls.readFile = &ReadFileShortOfTheKeptBytes;
    LoggerTestAccess::SetFileCalls(*logger, calls);

    Write(std::string(200, 'R'));

    EXPECT_EQ(size + 202, FileSize(logPath));
    EXPECT_EQ(start, ReadFileRange(logPath, 0, 4096)) << "overwritten";
    EXPECT_TRUE(ReadFileRange(logPath, size - kKept, kKept) == newest);
    EXPECT_EQ(std::string(200, 'R') + "\r\n", ReadFileRange(logPath, size, 202));
    // Like any cut that cannot finish, it is not tried again before a further 50 MiB.
    LoggerTestAccess::SetFileCalls(*logger, UtilsLib::SystemLogFileCalls());
    Write("again");
    EXPECT_EQ(size + 202 + 7, FileSize(logPath)) << "tried again at once";
}

Logger* writerTryingDuringTheCut = nullptr;
std::optional<bool> recordKeptDuringTheCut;  // set when the cut reaches its marker

// The cutting writer's WriteFile: once the cut's marker is written, the other writer tries to
// append, in the middle of the cut.
BOOL WINAPI AnotherWriterTriesToAppendAfterTheMarker(HANDLE file, LPCVOID data, DWORD length, LPDWORD written,
                                                     LPOVERLAPPED overlapped) {
    const BOOL wrote = ::WriteFile(file, data, length, written, overlapped);
    const std::string start(static_cast<const char*>(data),
                            std::min<DWORD>(length, static_cast<DWORD>(kMarkerStart.size())));
    if (wrote && *written == length && start == kMarkerStart) {
        recordKeptDuringTheCut = !LoggerTestAccess::WriteRecord(*writerTryingDuringTheCut, "during the cut");
    }
    return wrote;
}

TEST_F(LogTruncationTest, NoOtherWriterAppendsWhileACutRunsAndAfterItEachCountsTheCutFile) {
    MakeLog(kThreshold - 100);
    Logger other;
    other.SetLogFilePath(logPath);
    ASSERT_TRUE(LoggerTestAccess::WriteRecord(other, "before the cut"));
    const std::string newest = NewestBytes();
    writerTryingDuringTheCut = &other;
    recordKeptDuringTheCut.reset();
    LogFileCalls calls = UtilsLib::SystemLogFileCalls();
    calls.writeFile = &AnotherWriterTriesToAppendAfterTheMarker;
    LoggerTestAccess::SetFileCalls(*logger, calls);

    Write(std::string(200, 'C'));

    ASSERT_TRUE(recordKeptDuringTheCut.has_value()) << "no cut reached its marker";
    EXPECT_TRUE(*recordKeptDuringTheCut) << "the other writer appended in the middle of the cut";
    ExpectTruncatedTo(newest, std::string(200, 'C') + "\r\n");
    // The other writer's next turn finds the cut file, and its record goes to the end of it.
    EXPECT_TRUE(LoggerTestAccess::WriteRecord(other, "during the cut"));
    EXPECT_EQ("during the cut\r\n", ReadFileRange(logPath, FileSize(logPath) - 16, 16));
    EXPECT_EQ(static_cast<ULONGLONG>(FileSize(logPath)), LoggerTestAccess::LogFileSize(other));
    EXPECT_EQ(static_cast<LONGLONG>(kMarkerLength + kKept + 202 + 16), FileSize(logPath));
}

TEST_F(LogTruncationTest, WithoutMemoryForTheKeptPartTheFileIsLeftAndTheCutBacksOff50MiB) {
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

    // Like any cut that cannot finish, it is not tried again before a further 50 MiB.
    Write("again");
    EXPECT_EQ(size + 202 + 7, FileSize(logPath)) << "tried again at once";
    SetFileSize(logPath, size + 202 + kKept);
    const std::string newest = NewestBytes();
    Write("50 MiB later");
    ExpectTruncatedTo(newest, "50 MiB later\r\n");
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

TEST_F(LogTruncationTest, MemoryRunningOutInACutAfterPartOfTheBatchIsWrittenWritesEveryRecordOnce) {
    clock->WakeAll();
    // The first two lines fit below 1 GiB and are written before the third calls for the cut.
    const std::vector<std::string> kMessages = {"before the cut", std::string(300, 'b'), std::string(3000, 'c'),
                                                "after the cut"};
    const DWORD kTail = 8192;  // more than the four lines
    // Memory runs out at each allocation the writer makes, in turn, until a run makes fewer.
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        Logger caseLogger;
        caseLogger.SetLogFilePath(logPath);
        MakeLog(kThreshold - 1000);
        for (const std::string& message : kMessages) caseLogger.Log(1, 4, "%s", message.c_str());

        const int failures = RunWriterFailingNthAllocation(caseLogger, n);
        // Cut or not, the file ends with the four lines, each once: the kept bytes end with those
        // written before the cut, and the others follow them.
        const std::vector<std::string> tail = Messages(ReadFileRange(logPath, FileSize(logPath) - kTail, kTail));
        ASSERT_GE(tail.size(), kMessages.size());
        EXPECT_EQ(kMessages, std::vector<std::string>(tail.end() - 4, tail.end()));
        EXPECT_EQ(1, std::count(tail.begin(), tail.end(), kMessages.front())) << "a record written twice";
        if (failures == 0) break;
    }
}

TEST_F(LogTruncationTest, AWritingProcessEndedAtEachStepOfATruncationLeavesTheNewestBytes) {
    const struct {
        const char* name;
        int step;  // as the child program numbers them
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
