// A DLL built on the library, with a copy of its own: a logger writing to a given file and the
// settings thread, started and stopped by the program that loads it.

#include <windows.h>

#include "utilslib/logging/logger.h"
#include "utilslib/settings/live_reg_settings.h"

// Starts both workers and queues ten records; returns 1 when both started.
extern "C" __declspec(dllexport) int StartWorkers(const char* logPath) {
    UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
    logger->SetLogFilePath(logPath);
    if (!logger->Start()) return 0;
    if (!UtilsLib::LiveRegSettings::Instance()->Start()) return 0;
    for (int i = 0; i < 10; ++i) logger->Log(1, 4, "dll record %d", i);
    return 1;
}

// Stops both workers; the writer writes the records first.
extern "C" __declspec(dllexport) void StopWorkers() {
    UtilsLib::LiveRegSettings::Instance()->Stop();
    UtilsLib::Logger::Instance()->Stop();
}
