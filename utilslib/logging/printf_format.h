#pragma once

// UTILSLIB_PRINTF_FORMAT(formatIndex, firstArgument) marks a printf-style function, so that the
// compiler checks each call's arguments against its format as the runtime expands it: C99's
// printf (mingw-w64's own, linked into the program; MSVC's runtime is C99's already), with C99's
// sizes such as %zu, %lld, %hhu, %jd and %ls. formatIndex is the format's place among the
// parameters (a member function's `this` counts as the first), firstArgument that of the first
// value, 0 for a va_list. UTILSLIB_FORMAT_STRING marks the format parameter for MSVC's code
// analysis.
//
// GCC checks the formats as gnu_printf (its plain printf means msvcrt's on Windows, which knows
// none of C99's sizes); with -Wpedantic it also refuses what ISO C lacks, msvcrt's own %I64d
// among them. Clang knows no gnu_printf: its printf, on Windows, takes C99's formats and msvcrt's
// own forms as well (%I64d, %S, %ws, %Z), some of which the runtime does not print; with
// -Wformat-non-iso it refuses them.

#if defined(__clang__)
#define UTILSLIB_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#elif defined(__GNUC__)
#define UTILSLIB_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define UTILSLIB_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

#if defined(_MSC_VER)
#include <sal.h>
#define UTILSLIB_FORMAT_STRING _Printf_format_string_
#else
#define UTILSLIB_FORMAT_STRING
#endif
