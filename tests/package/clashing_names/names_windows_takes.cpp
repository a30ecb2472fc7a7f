// Names that <windows.h> takes for macros, as the program's own after every public header: a
// level named ERROR, and std::min and std::max. Our headers must not bring <windows.h> with them.
#include "utilslib/logging/logger.h"
#include "utilslib/logging/printf_format.h"
#include "utilslib/runtime/critical_section.h"
#include "utilslib/runtime/thread.h"
#include "utilslib/runtime/thread_activity_registry.h"
#include "utilslib/runtime/thread_annotations.h"
#include "utilslib/runtime/time_service.h"
#include "utilslib/runtime/unique_any.h"
#include "utilslib/settings/live_reg_settings.h"

#include <algorithm>

#ifdef _WINDOWS_
#error "a UtilsLib header brought <windows.h>, with its ERROR, min and max macros"
#endif

enum class Level { DEBUG, INFO, WARNING, ERROR };

int LevelsUpToError(Level from) {
    const int first = static_cast<int>(from);
    const int last = static_cast<int>(Level::ERROR);
    return std::max(first, last) - std::min(first, last);
}
