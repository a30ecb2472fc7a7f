// A program whose worker was started by a static constructor that ran before the library's own
// initialisers (early_worker_start.cpp), and whose last exit work uses the time service after the
// library's statics are destroyed. Exits with 7 when both found the time service; 3 when the
// worker did not get through its first use in time, 4 when the last exit work could not use it.
//   early_worker_child

#include "tests/utilslib/runtime/early_worker_start.h"
#include "utilslib/runtime/time_service.h"

int main() {
    if (earlyWorker == nullptr || !earlyWorkerUsedItInTime) return 3;
    earlyWorker->Stop();
    // Also makes the library's time service part of the link before early_worker_start's object.
    return UtilsLib::TimeService->Now() > 0 ? 7 : 3;
}
