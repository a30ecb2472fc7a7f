// The writer under load, with the real time service: many producers, truncation on the way, and
// producers that do not stop for the stop.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/logger_test_access.h"
#include "tests/support/registry_fixture.h"
#include "utilslib/logging/logger.h"

using UtilsLib::Logger;

namespace {

const unsigned kProducers = 8;

struct Producer {
    Logger* logger;
    HANDLE go;
    unsigned index;
    unsigned records;                  // how many to log; 0 for "until told to stop"
    std::atomic<bool>* stop;
    HANDLE going;                      // set once 1000 records are logged
    std::atomic<unsigned> logged{0};   // records whose Log call has returned

    static DWORD WINAPI Run(LPVOID parameter) {
        Producer* self = static_cast<Producer*>(parameter);
        ::WaitForSingleObject(self->go, INFINITE);
        for (unsigned sequence = 0; self->records == 0 ? !*self->stop : sequence < self->records; ++sequence) {
            self->logger->Log(1, 4, "producer %u record %u", self->index, sequence);
            if (++self->logged == 1000) ::SetEvent(self->going);
        }
        return 0;
    }
};

// Starts the producers together, and waits for them to end.
class Producers {
public:
    Producers(Logger& logger, unsigned records) : go(::CreateEventA(nullptr, TRUE, FALSE, nullptr)), all(kProducers) {
        for (unsigned i = 0; i < kProducers; ++i) {
            all[i].logger = &logger;
            all[i].go = go;
            all[i].index = i;
            all[i].records = records;
            all[i].stop = &stop;
            all[i].going = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
            threads.push_back(::CreateThread(nullptr, 0, &Producer::Run, &all[i], 0, nullptr));
        }
        ::SetEvent(go);
    }
    ~Producers() {
        Join();
        ::CloseHandle(go);
        for (Producer& producer : all) ::CloseHandle(producer.going);
    }
    // Waits until every producer has logged its first 1000 records.
    void AwaitGoing() {
        for (Producer& producer : all) ::WaitForSingleObject(producer.going, INFINITE);
    }
    void Join() {
        stop = true;
        for (HANDLE thread : threads) {
            ::WaitForSingleObject(thread, INFINITE);
            ::CloseHandle(thread);
        }
        threads.clear();
    }

    HANDLE go;
    std::atomic<bool> stop{false};
    std::vector<Producer> all;
    std::vector<HANDLE> threads;
};

// Checks the records in text: each producer's in order from 0, none twice, none torn; answers how
// many of each producer's records there are.
std::vector<unsigned> CheckRecords(const std::string& text) {
    const std::regex shape(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}, tid: \d+, \(1:4\), producer (\d+) record (\d+))");
    std::vector<unsigned> next(kProducers, 0);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "the last line has no line end";
            break;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 2;
        std::smatch match;
        if (!std::regex_match(line, match, shape)) {
            ADD_FAILURE() << "not a record: " << line;
            continue;
        }
        const unsigned producer = static_cast<unsigned>(std::stoul(match[1]));
        const unsigned sequence = static_cast<unsigned>(std::stoul(match[2]));
        EXPECT_EQ(next[producer], sequence) << "producer " << producer << " out of order or repeated";
        next[producer] = sequence + 1;
    }
    return next;
}

class LogWriterLoadTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SetDword("orvosvc_logging", 1);
        logger.reset(new Logger());  // built once logging is on
        logger->SetLogFilePath(logPath);
    }

    ScratchFolder folder;
    std::string logPath = folder.File("load.log");
    std::unique_ptr<Logger> logger;
};

TEST_F(LogWriterLoadTest, EveryRecordOfManyProducersReachesTheFileOnceAndInOrder) {
    const unsigned kRecords = 10000;
    ASSERT_TRUE(logger->Start());
    {
        Producers producers(*logger, kRecords);
    }
    logger->Stop();

    EXPECT_EQ(std::vector<unsigned>(kProducers, kRecords), CheckRecords(ReadWholeFile(logPath)));
}

TEST_F(LogWriterLoadTest, ATruncationDuringTheRunKeepsEveryRecordAndTheLayout) {
    const unsigned kRecords = 10000;
    const LONGLONG kThreshold = 1073741824;
    const DWORD kKept = 52428800;
    // About 5 MiB of records will be written: the file crosses 1 GiB half way through them.
    const LONGLONG start = kThreshold - 2 * 1024 * 1024;
    MakeSparseFile(logPath, start, "");

    ASSERT_TRUE(logger->Start());
    {
        Producers producers(*logger, kRecords);
    }
    logger->Stop();

    const std::string text = ReadWholeFile(logPath);
    const std::regex marker(R"(\*\* Log file was truncated at \d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\*\*\r\n\r\n)");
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
    EXPECT_TRUE(std::regex_search(text.substr(keptEnd, 30), std::regex(R"(^\d\d/\d\d/\d{4} )")));
    EXPECT_EQ(std::vector<unsigned>(kProducers, kRecords), CheckRecords(text.substr(recordsStart)));
    EXPECT_EQ(std::string::npos, text.find("** Log file was truncated", 58)) << "one truncation only";
}

TEST_F(LogWriterLoadTest, AStopReturnsWhileProducersGoOnAndLosesNothingLoggedBeforeIt) {
    ASSERT_TRUE(logger->Start());
    Producers producers(*logger, 0);
    // Let the producers get going, then stop while they go on.
    producers.AwaitGoing();
    std::vector<unsigned> loggedBeforeStop;
    for (const Producer& producer : producers.all) loggedBeforeStop.push_back(producer.logged);

    logger->Stop();
    producers.Join();

    const std::vector<unsigned> written = CheckRecords(ReadWholeFile(logPath));
    for (unsigned i = 0; i < kProducers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(written[i], loggedBeforeStop[i]);
    }
}

}  // namespace
