// One of several copies of a program that log to one file at once: logs "<tag> <sequence>" for
// each sequence from 0 to count - 1, as fast as it can, with its writer running, then stops the
// writer. It tells the test it is ready by releasing the named semaphore, and starts logging
// once the named event is set, so that the copies log side by side.
//   log_share_child <log path> <tag> <count> <ready semaphore> <go event>
//     exits with 0 once its writer has stopped; 2 when it could not start, 3 when it was never
//     told to go

#include <windows.h>

#include <cstdlib>
#include <string>

#include "utilslib/logging/logger.h"

int main(int argc, char* argv[]) {
    if (argc != 6) return 2;
    const std::string tag = argv[2];
    const unsigned count = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    HANDLE ready = ::OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, argv[4]);
    HANDLE go = ::OpenEventA(SYNCHRONIZE, FALSE, argv[5]);
    if (ready == nullptr || go == nullptr) return 2;

    UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
    logger->SetLogFilePath(argv[1]);
    if (!logger->Start()) return 2;
    ::ReleaseSemaphore(ready, 1, nullptr);
    if (::WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 3;
    for (unsigned sequence = 0; sequence < count; ++sequence) logger->Log(1, 4, "%s %u", tag.c_str(), sequence);
    logger->Stop();
    return 0;
}
