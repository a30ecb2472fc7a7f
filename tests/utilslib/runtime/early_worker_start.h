#pragma once

#include <windows.h>

#include "utilslib/runtime/thread.h"

// A worker that uses the time service as soon as it runs, and signals once it has.
class EarlyWorker final : public UtilsLib::Thread {
public:
    EarlyWorker();
    ~EarlyWorker();

    HANDLE usedTimeService;  // set once the body has slept and read the time through the service

protected:
    void Run() override;
};

// Started by a static constructor of early_worker_start.cpp; null when it could not start.
extern EarlyWorker* earlyWorker;
// Whether the worker got through its first use while that constructor held on to it.
extern bool earlyWorkerUsedItInTime;
