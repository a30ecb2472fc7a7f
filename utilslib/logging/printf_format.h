#pragma once

// UTILSLIB_PRINTF_FORMAT(formatIndex, firstArgument) marks a printf-style function, so that the
// compiler checks each call's arguments against its format as the runtime expands it (msvcrt's
// _vsnprintf_s, with its own size prefixes such as %I64d): formatIndex is the format's place among
// the parameters (a member function's `this` counts as the first), firstArgument that of the
// first value, 0 for a va_list. UTILSLIB_FORMAT_STRING marks the format parameter for MSVC's
// code analysis. GCC checks msvcrt's formats as ms_printf; clang knows them under printf when it
// targets Windows.

#if defined(__clang__)
#define UTILSLIB_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#elif defined(__GNUC__)
#define UTILSLIB_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(ms_printf, formatIndex, firstArgument)))
#else
#define UTILSLIB_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

#if defined(_MSC_VER)
#include <sal.h>
#define UTILSLIB_FORMAT_STRING _Printf_format_string_
#else
#define UTILSLIB_FORMAT_STRING
#endif
