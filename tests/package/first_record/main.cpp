// A program's first records, with the switch set in code:
//   first_record on <log>    logging on: 4 threads log 2 500 records each; Flush() must say they
//                            are written, and the file must hold every one of them before Stop()
//   first_record off <log>   logging off, whatever the registry says: Flush() says nothing can be
//                            written, and no file is made
// Ends with 0 when all of that holds; otherwise says what did not on stderr and ends with 1.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "utilslib/logging/logger.h"
#include "utilslib/settings/live_reg_settings.h"

namespace {

const int kThreads = 4;
const int kRecordsEach = 2500;

int Fail(const char* what, unsigned long detail) {
    std::fprintf(stderr, "first_record: %s (%lu)\n", what, detail);
    return 1;
}

unsigned long LinesIn(const char* path) {
    std::ifstream file(path, std::ios::binary);
    unsigned long lines = 0;
    for (std::string line; std::getline(file, line);) ++lines;
    return lines;
}

bool Exists(const char* path) { return std::ifstream(path).good(); }

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) return Fail("usage: first_record on|off <log>", 0);
    const bool on = std::strcmp(argv[1], "on") == 0;
    UtilsLib::LiveRegSettings* settings = UtilsLib::LiveRegSettings::Instance();
    if (!settings->Start()) return Fail("the settings thread did not start", 0);
    UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
    logger->SetLoggingEnabled(on);
    logger->SetLogFilePath(argv[2]);
    if (!logger->Start()) return Fail("the writer did not start", 0);

    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([logger, thread] {
            for (int record = 0; record < kRecordsEach; ++record) {
                logger->Log(1, 4, "thread %d record %zu of %lld", thread, static_cast<std::size_t>(record),
                            static_cast<long long>(kRecordsEach));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const UtilsLib::Logger::FlushResult flushed = logger->Flush();
    const unsigned long lines = Exists(argv[2]) ? LinesIn(argv[2]) : 0;
    const bool exists = Exists(argv[2]);
    logger->Stop();
    settings->Stop();

    if (on) {
        if (flushed != UtilsLib::Logger::FlushResult::kWritten)
            return Fail("Flush() did not write", logger->LogFileError());
        if (lines != kThreads * kRecordsEach) return Fail("records in the file after Flush()", lines);
    } else {
        if (flushed != UtilsLib::Logger::FlushResult::kNotWriting) return Fail("Flush() with logging off", 0);
        if (exists) return Fail("a log was made with logging off", lines);
    }
    return 0;
}
