/*
 * Builds the loss report in the caller's buffer through helpers that each return where the next
 * one writes; none checks the room left or adds a terminator.
 */
#include "utilslib/logging/loss_report.h"

#include <cstring>

namespace UtilsLib {
namespace {

char* WriteText(char* out, const char* text) {
    const size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

char* WriteTime(char* out, const SYSTEMTIME& time) {
    char text[kMaxTimestampLength];
    const size_t length = FormatTimestamp(text, time);
    std::memcpy(out, text, length);
    return out + length;
}

char* WriteNumber(char* out, ULONGLONG value) {
    // Digits are stored lowest first and copied out backwards, 120 as 0, 2, 1; the largest 64-bit
    // value needs 20.
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

}  // namespace

size_t LossReport::Format(char (&report)[kMaxBytes]) const {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    // The fixed texts take at most 36 + 19 + 4 + 4 = 63 bytes of the 64 that kMaxBytes sets aside,
    // so longer wording needs a larger constant.
    char* out = WriteText(report, "** Log file could not be truncated: ");
    out = WriteNumber(out, lostRecords);
    out = WriteText(out, lostRecords == 1 ? " record lost from " : " records lost from ");
    out = WriteTime(out, firstLoss);
    out = WriteText(out, " to ");
    out = WriteTime(out, now);
    out = WriteText(out, "**\r\n");
    return static_cast<size_t>(out - report);
}

}  // namespace UtilsLib
