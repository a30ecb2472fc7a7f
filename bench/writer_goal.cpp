#include "bench/writer_goal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/loggers.h"
#include "bench/timing.h"
#include "utilslib/logging/log_file.h"
#include "utilslib/runtime/time_service.h"
#include "utilslib/runtime/unique_any.h"

namespace UtilsLib::Bench {
namespace {

const int kWriterPairs = 61;  // file writes vary most from round to round
const int kPerLinePairs = 15;
const int kOneLineRounds = 5;
const int kWriterRecords = 25000;                     // per round
const size_t kRawWriteBytes = LogFile::kMaxRunBytes;  // what the yardstick hands the file at a time: as ours

// Stands in for the time service during a writer round: holds the writer in its first pause
// while the round queues its records, lets the rest of that pause go at once, and notes when the
// next pass starts and when it ends (the writer's next pause). Thread start-up stays outside.
class PassWatch final : public ITimeServiceImpl {
public:
    void Sleep(DWORD) override {
        const int sleep = ++sleeps;
        if (sleep == 1) {
            ::SetEvent(waiting.Get());
            ::WaitForSingleObject(gate.Get(), INFINITE);
        }
        if (sleep == kSleepsPerPause) passStart = Seconds();
        if (sleep == kSleepsPerPause + 1) {
            passEnd = Seconds();
            ::SetEvent(passDone.Get());
        }
    }
    // The writer's pause is an alertable sleep: watched like any other.
    DWORD SleepEx(DWORD milliseconds, bool) override {
        Sleep(milliseconds);
        return 0;
    }
    std::int64_t Now() override { return 0; }

    static const int kSleepsPerPause = 3;  // the writer's pause between passes: kIdleSleepsPerPass sleeps
    const UniqueHandle waiting{::CreateEventA(nullptr, TRUE, FALSE, nullptr)};   // the writer holds in its pause
    const UniqueHandle gate{::CreateEventA(nullptr, TRUE, FALSE, nullptr)};      // lets it go on
    const UniqueHandle passDone{::CreateEventA(nullptr, TRUE, FALSE, nullptr)};  // the timed pass is over
    std::atomic<int> sleeps{0};
    double passStart = 0;  // written by the writer before passDone is set, read after
    double passEnd = 0;
};

// Which pass of a writer a round times.
enum class Pass {
    kFileOpen,  // a pass of a writer whose file is open already: a writer's every pass but its first
    kFirst,     // a fresh writer's first pass, which opens the file and checks it: once in its life
};

const char kOpeningRecord[] = "opens the file";

// Records per second of one writer pass over a full queue. With `lines`, it receives the
// records as the pass wrote them, each a line.
double WriterOursRound(Scratch& scratch, Pass pass, std::vector<std::string>* lines = nullptr) {
    auto watch = std::make_unique<PassWatch>();
    TimeService.Install(watch.get());
    const std::string path = scratch.File("writer_ours.log");
    ::DeleteFileA(path.c_str());
    double rate = 0;
    {
        Logger logger;
        logger.SetLogFilePath(path);
        // The pass before the timed one opens the file with this record's line.
        if (pass == Pass::kFileOpen) logger.Log(1, 4, kOpeningRecord);
        if (!logger.Start()) throw std::runtime_error("the writer did not start");
        ::WaitForSingleObject(watch->waiting.Get(), INFINITE);
        for (int i = 0; i < kWriterRecords; ++i) logger.Log(1, 4, kMessage, i);
        ::SetEvent(watch->gate.Get());
        ::WaitForSingleObject(watch->passDone.Get(), INFINITE);
        rate = kWriterRecords / (watch->passEnd - watch->passStart);
        logger.Stop();
    }
    TimeService.Install(nullptr);  // the writer is stopped: nothing sleeps in the watch
    if (lines != nullptr) {
        *lines = ReadLines(path);
        if (pass == Pass::kFileOpen && !lines->empty()) lines->erase(lines->begin());
    }
    return rate;
}

// Records per second of the least a writer of these lines does one call at a time, into a file
// open already: one WriteFile per line, straight from the lines in memory.
double WriterPerLineRound(Scratch& scratch, const std::vector<std::string>& lines) {
    const std::string path = scratch.File("writer_raw.log");
    ::DeleteFileA(path.c_str());
    const UniqueHandle file(CreateLikeTheLogger(path));
    const double start = Seconds();
    for (const std::string& line : lines) {
        DWORD written = 0;
        ::WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    return static_cast<double>(lines.size()) / (Seconds() - start);
}

// Records per second of the least any writer of these lines does: copy the lines one after
// another into a buffer held already, and hand the file every full 64 KiB (lines run on from one
// write into the next) and what is left at the end; with `opening`, the file's CreateFile is timed
// too, else the file is open already.
double WriterBufferedRound(Scratch& scratch, const std::vector<std::string>& lines, std::vector<char>& buffer,
                           bool opening = false) {
    const std::string path = scratch.File("writer_raw.log");
    ::DeleteFileA(path.c_str());
    double start = Seconds();
    UniqueHandle file(CreateLikeTheLogger(path));
    if (!opening) start = Seconds();
    size_t filled = 0;
    auto writeBuffer = [&] {
        DWORD written = 0;
        ::WriteFile(file.Get(), buffer.data(), static_cast<DWORD>(filled), &written, nullptr);
        filled = 0;
    };
    for (const std::string& line : lines) {
        for (size_t taken = 0; taken < line.size();) {
            const size_t part = std::min(line.size() - taken, buffer.size() - filled);
            std::memcpy(buffer.data() + filled, line.data() + taken, part);
            filled += part;
            taken += part;
            if (filled == buffer.size()) writeBuffer();
        }
    }
    if (filled > 0) writeBuffer();
    return static_cast<double>(lines.size()) / (Seconds() - start);
}

// Pins the process to its lowest processor for as long as it lives.
class OnOneProcessor {
public:
    OnOneProcessor() {
        DWORD_PTR systemMask = 0;
        ::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask);
        ::SetProcessAffinityMask(::GetCurrentProcess(), processMask & (~processMask + 1));
    }
    ~OnOneProcessor() { ::SetProcessAffinityMask(::GetCurrentProcess(), processMask); }
    OnOneProcessor(const OnOneProcessor&) = delete;
    OnOneProcessor& operator=(const OnOneProcessor&) = delete;

private:
    DWORD_PTR processMask = 0;
};

}  // namespace

WriterGoal MeasureWriter(Scratch& scratch) {
    const OnOneProcessor pinned;
    // The raw sides write what our writer wrote, byte for byte, read back from its file: each side
    // warmed up once meanwhile.
    std::vector<std::string> lines;
    WriterOursRound(scratch, Pass::kFileOpen, &lines);
    if (lines.size() != static_cast<size_t>(kWriterRecords)) {
        throw std::runtime_error("the writer's round left " + std::to_string(lines.size()) + " lines of " +
                                 std::to_string(kWriterRecords) + " in its file");
    }
    std::vector<char> buffer(kRawWriteBytes);
    WriterBufferedRound(scratch, lines, buffer);
    WriterPerLineRound(scratch, lines);

    WriterGoal goal;
    goal.buffered = RunPairs(
        kWriterPairs, [&] { return WriterOursRound(scratch, Pass::kFileOpen); },
        [&] { return WriterBufferedRound(scratch, lines, buffer); });
    goal.firstPass = RunPairs(
        kPerLinePairs, [&] { return WriterOursRound(scratch, Pass::kFirst); },
        [&] { return WriterBufferedRound(scratch, lines, buffer, true); });
    goal.perLine = RunPairs(
        kPerLinePairs, [&] { return WriterOursRound(scratch, Pass::kFileOpen); },
        [&] { return WriterPerLineRound(scratch, lines); });
    // The same count of calls, all of one line held in the cache: no writer of distinct records
    // gets there, but it shows what reading the lines from memory costs.
    const std::vector<std::string> oneLine(lines.size(), lines.front());
    std::vector<double> oneLineRates;
    for (int round = 0; round < kOneLineRounds; ++round) oneLineRates.push_back(WriterPerLineRound(scratch, oneLine));
    goal.oneLineRate = Median(oneLineRates);
    return goal;
}

}  // namespace UtilsLib::Bench
