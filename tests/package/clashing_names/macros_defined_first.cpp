// The usual annotation macros of other libraries, defined before our headers: a header of ours
// that defined one again, or used one, would fail this build.
#define CAPABILITY(name) a header used CAPABILITY
#define SCOPED_CAPABILITY a header used SCOPED_CAPABILITY
#define GUARDED_BY(capability) a header used GUARDED_BY
#define PT_GUARDED_BY(capability) a header used PT_GUARDED_BY
#define REQUIRES(...) a header used REQUIRES
#define EXCLUDES(...) a header used EXCLUDES
#define ACQUIRE(...) a header used ACQUIRE
#define RELEASE(...) a header used RELEASE
#define ASSERT_CAPABILITY(capability) a header used ASSERT_CAPABILITY
#define NO_THREAD_SAFETY_ANALYSIS a header used NO_THREAD_SAFETY_ANALYSIS
#define DCHECK(condition) a header used DCHECK
#define PRINTF_FORMAT(formatIndex, firstArgument) a header used PRINTF_FORMAT

#include "utilslib/logging/logger.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/runtime/time_service.h"
#include "utilslib/settings/live_reg_settings.h"

int LogsWithTheMacrosDefined() {
    UtilsLib::Logger::Instance()->Log(1, 4, "%s", "the usual macros are the program's own");
    return 0;
}
