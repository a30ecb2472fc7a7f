// A static constructor that runs before the library's own initialisers: this object is linked
// after the library, and this toolchain runs the constructors of a program's objects in the
// reverse order of the link. It starts a worker that uses the time service at once, and holds
// the start-up until the worker has, so that no initialiser of the library can run first.

#include "tests/utilslib/runtime/early_worker_start.h"

#include <cstdlib>

#include "utilslib/runtime/time_service.h"

EarlyWorker* earlyWorker = nullptr;
bool earlyWorkerUsedItInTime = false;

EarlyWorker::EarlyWorker() : Thread("EarlyWorker"), usedTimeService(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

EarlyWorker::~EarlyWorker() { Stop(); }

void EarlyWorker::Run() {
    UtilsLib::TimeService->Sleep(0);
    if (UtilsLib::TimeService->Now() > 0) ::SetEvent(usedTimeService);
    while (!stopRequested) UtilsLib::TimeService->Sleep(1);
}

namespace {

// Exit work registered before any static of the library exists, so that it runs after all of
// them are gone.
void UseTheTimeServiceLast() {
    UtilsLib::TimeService->Sleep(0);
    if (UtilsLib::TimeService->Now() <= 0) std::_Exit(4);
}

struct StartAWorkerEarly {
    StartAWorkerEarly() {
        std::atexit(&UseTheTimeServiceLast);
        EarlyWorker* worker = new EarlyWorker();
        if (!worker->Start()) return;
        earlyWorker = worker;
        earlyWorkerUsedItInTime = ::WaitForSingleObject(worker->usedTimeService, 30000) == WAIT_OBJECT_0;
    }
} startAWorkerEarly;

}  // namespace
