#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>

#include "utilslib/logging/printf_format.h"

namespace UtilsLib {

// The longest record, prefix included. Longer ones are cut, even inside the prefix.
const size_t kMaxRecordLength = 4094;

// The local time as "DD/MM/YYYY HH:MM:SS.XXX": 23 characters for the years 1000 to 9999.
std::string FormatTimestamp();
// The same text for a given local time. A year below 1000 is right-aligned in four places; one
// above 9999 takes the room it needs.
std::string FormatTimestamp(const SYSTEMTIME& localTime);

// Room for the time text whose fields all take their widest form (a 16-bit year and so on).
const size_t kMaxTimestampLength = 48;
// The same text written into the caller's buffer, with no memory of its own; returns its length.
// No terminator is written.
size_t FormatTimestamp(char (&text)[kMaxTimestampLength], const SYSTEMTIME& localTime);

// The room one record is built in: kMaxRecordLength characters, a terminator, and the byte that
// the bounded expansion keeps unused.
const size_t kRecordBufferBytes = kMaxRecordLength + 2;

// One log record: "<time>, tid: <thread id>, (<category>:<level>), <message>", the message
// being the format expanded with the arguments as C99's printf expands them (%zu, %lld, %hhu,
// %ls...); at most kMaxRecordLength characters, no line end.
// A CR or LF inside the message is written as the two characters "\r" or "\n", so that one
// record stays one line of the log; a message without them is written as it was expanded.
// Built in the caller's buffer; returns its length.
size_t FormatRecord(char (&buffer)[kRecordBufferBytes], const SYSTEMTIME& localTime, DWORD threadId, int category,
                    int level, UTILSLIB_FORMAT_STRING const char* format, va_list arguments)
    UTILSLIB_PRINTF_FORMAT(6, 0);
// The same record as a string.
std::string FormatRecord(const SYSTEMTIME& localTime, DWORD threadId, int category, int level,
                         UTILSLIB_FORMAT_STRING const char* format, va_list arguments) UTILSLIB_PRINTF_FORMAT(5, 0);

}  // namespace UtilsLib
