#pragma once

#include <cstdarg>
#include <cstddef>

#include "utilslib/logging/printf_format.h"

namespace UtilsLib {

// The expansion of the formats that nearly every record uses, byte for byte as C99's printf
// expands them, in a fraction of its time: text, "%%", and the directives %d %i %u %x %X %o %c %s
// with no flags, width or precision, the integer ones with any of C99's sizes (hh h l ll j z t),
// "%s" of a null pointer as "(null)" (as mingw-w64's printf writes it).
//
// Returns false for any other format, perhaps having read some of the arguments and written
// part of out: the caller expands it with the full printf, from its own copy of the arguments.
// Otherwise writes the expansion, cut to room - 1 characters, and a terminator (room must be at
// least 1), and sets *length to the characters written.
[[nodiscard]] bool ExpandQuickly(char* out, size_t room, const char* format, va_list arguments, size_t* length)
    UTILSLIB_PRINTF_FORMAT(3, 0);

}  // namespace UtilsLib
