#pragma once

// UTILSLIB_DCHECK(condition): a precondition that a header states, checked where the library is
// built with UTILSLIB_DCHECK_IS_ON=1 (every test build) and compiled out of the product, where
// the condition is not even evaluated. A failed check says where and what, and ends the process
// with abort().

#if defined(UTILSLIB_DCHECK_IS_ON) && UTILSLIB_DCHECK_IS_ON

#include <cstdio>
#include <cstdlib>

namespace UtilsLib {

[[noreturn]] inline void DcheckFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s(%d): check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace UtilsLib

#define UTILSLIB_DCHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::UtilsLib::DcheckFailed(#condition, __FILE__, __LINE__))

#else

#define UTILSLIB_DCHECK(condition) static_cast<void>(sizeof(!(condition)))

#endif
