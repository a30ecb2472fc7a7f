// The usual annotation names as the program's own identifiers, after our headers.
#include "utilslib/logging/logger.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/runtime/time_service.h"
#include "utilslib/settings/live_reg_settings.h"

int LogsWithTheMacrosDefined();

namespace {

struct Lease {
    void ACQUIRE() { ++GUARDED_BY; }
    void RELEASE() { --GUARDED_BY; }
    bool REQUIRES() const { return GUARDED_BY > 0; }
    int GUARDED_BY = 0;
};

}  // namespace

int main() {
    Lease lease;
    lease.ACQUIRE();
    const bool held = lease.REQUIRES();
    lease.RELEASE();
    return held ? LogsWithTheMacrosDefined() : 1;
}
