// A program that returns from main with the logger's writer still running and records still
// queued, and whose exit work, registered before the writer started, releases the time service
// and then takes its time.
//   writer_exit_child <log path>     exits with 7

#include <windows.h>

#include <cstdlib>

#include "utilslib/logging/logger.h"
#include "utilslib/runtime/time_service.h"

namespace {

void ReleaseTheTimeServiceThenWork() {
    UtilsLib::TimeService.reset();
    ::Sleep(500);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) return 2;
    std::atexit(&ReleaseTheTimeServiceThenWork);

    UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
    logger->SetLogFilePath(argv[1]);
    if (!logger->Start()) return 2;
    for (int i = 0; i < 100; ++i) logger->Log(1, 4, "record %d", i);
    return 7;
}
