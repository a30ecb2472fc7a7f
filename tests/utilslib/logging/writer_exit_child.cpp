// A program that returns from main with the logger's writer still running and records still
// queued. Its own exit work, registered before the writer started, must find the writer stopped
// (the stop at exit runs first), and the records written.
//   writer_exit_child <log path>     exits with 7; 3 when its exit work found the writer running

#include <windows.h>

#include <cstdlib>

#include "tests/support/logger_test_access.h"

namespace {

UtilsLib::Logger* logger = nullptr;

void ExpectTheWriterStopped() {
    if (logger != nullptr && UtilsLib::LoggerTestAccess::WriterStarted(*logger)) std::_Exit(3);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) return 2;
    std::atexit(&ExpectTheWriterStopped);

    logger = UtilsLib::Logger::Instance();
    logger->SetLogFilePath(argv[1]);
    if (!logger->Start()) return 2;
    for (int i = 0; i < 100; ++i) logger->Log(1, 4, "record %d", i);
    return 7;
}
