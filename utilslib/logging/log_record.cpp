#include "utilslib/logging/log_record.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "utilslib/logging/quick_format.h"

namespace UtilsLib {
namespace {

// Writes value in decimal, at least width characters wide, padded on the left with pad:
// what printf's "%0<width>d" or "%<width>d" writes for a non-negative number.
char* WritePadded(char* out, unsigned long value, int width, char pad) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = count; i < width; ++i) *out++ = pad;
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* WriteText(char* out, const char* text, size_t length) {
    std::memcpy(out, text, length);
    return out + length;
}

// Whether the text holds a CR or an LF. Every accepted call scans its message, so eight bytes are
// tested at a time: a byte-by-byte search through the runtime's memchr costs more than the
// message's expansion under Wine.
bool HoldsLineEnd(const char* text, size_t length) {
    const std::uint64_t kOnes = 0x0101010101010101ULL;
    const std::uint64_t kHighBits = 0x8080808080808080ULL;
    size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= length; at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, text + at, sizeof(word));
        // A byte of the word that equals c is a zero byte of word ^ (c in every byte), which
        // (x - ones) & ~x & high bits finds.
        const std::uint64_t cr = word ^ (kOnes * '\r');
        const std::uint64_t lf = word ^ (kOnes * '\n');
        if ((((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHighBits) return true;
    }
    for (; at < length; ++at) {
        if (text[at] == '\r' || text[at] == '\n') return true;
    }
    return false;
}

// A line end inside a message would make one record two lines, the second looking like a record
// nobody logged: each CR and LF of the message is written as the two characters "\r" or "\n",
// cut to what the record has room for (an escape cut in half keeps its backslash). Rewritten in
// place, with no buffer of its own, so that the message without them (nearly every one) costs a
// scan and no more.
size_t ShowLineEnds(char* message, size_t length, size_t room) {
    if (!HoldsLineEnd(message, length)) return length;
    // First how much of the message fits, shown; then it is written from the back, where each
    // character's new place lies at or beyond its old one, so nothing is overwritten unread.
    size_t kept = 0;
    size_t shown = 0;
    for (; kept < length && shown < room; ++kept) shown += message[kept] == '\r' || message[kept] == '\n' ? 2 : 1;
    const size_t written = std::min(shown, room);
    for (size_t in = kept; in-- > 0;) {
        const char c = message[in];
        if (c != '\r' && c != '\n') {
            message[--shown] = c;
            continue;
        }
        shown -= 2;
        if (shown + 1 < written) message[shown + 1] = c == '\r' ? 'r' : 'n';
        message[shown] = '\\';
    }
    message[written] = '\0';
    return written;
}

// Expands the caller's format with C99's printf: mingw-w64's own, linked into the program from its
// static library, where msvcrt's would misread C99's sizes (%zu, %lld, %hhu) and long double. It
// adds no import. MSVC's runtime is C99's already. Writes at most room - 1 characters and a
// terminator; returns what the whole expansion would take, or a negative number.
int ExpandC99(char* out, size_t room, const char* format, va_list arguments) UTILSLIB_PRINTF_FORMAT(3, 0);
int ExpandC99(char* out, size_t room, const char* format, va_list arguments) {
#if defined(__MINGW32__)
    return __mingw_vsnprintf(out, room, format, arguments);
#else
    return std::vsnprintf(out, room, format, arguments);
#endif
}

char* WriteSigned(char* out, int value) {
    unsigned long magnitude = static_cast<unsigned long>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0UL - magnitude;  // also right for the most negative int
    }
    return WritePadded(out, magnitude & 0xFFFFFFFFUL, 0, '0');
}

// "DD/MM/YYYY HH:MM:SS.XXX", as sprintf's "%02d/%02d/%4d %02d:%02d:%02d.%03d" would write it.
char* WriteTimestamp(char* out, const SYSTEMTIME& time) {
    out = WritePadded(out, time.wDay, 2, '0');
    *out++ = '/';
    out = WritePadded(out, time.wMonth, 2, '0');
    *out++ = '/';
    out = WritePadded(out, time.wYear, 4, ' ');
    *out++ = ' ';
    out = WritePadded(out, time.wHour, 2, '0');
    *out++ = ':';
    out = WritePadded(out, time.wMinute, 2, '0');
    *out++ = ':';
    out = WritePadded(out, time.wSecond, 2, '0');
    *out++ = '.';
    return WritePadded(out, time.wMilliseconds, 3, '0');
}

}  // namespace

std::string FormatTimestamp() {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    return FormatTimestamp(now);
}

std::string FormatTimestamp(const SYSTEMTIME& localTime) {
    char text[kMaxTimestampLength];
    return std::string(text, FormatTimestamp(text, localTime));
}

size_t FormatTimestamp(char (&text)[kMaxTimestampLength], const SYSTEMTIME& localTime) {
    return static_cast<size_t>(WriteTimestamp(text, localTime) - text);
}

size_t FormatRecord(char (&buffer)[kRecordBufferBytes], const SYSTEMTIME& localTime, DWORD threadId, int category,
                    int level, const char* format, va_list arguments) {
    // The prefix never holds a percent sign, so expanding it would only copy it: it is written
    // straight into the buffer and the caller's format is expanded behind it, bounded so that
    // prefix and message together keep within kMaxRecordLength.
    char* out = WriteTimestamp(buffer, localTime);
    out = WriteText(out, ", tid: ", 7);
    out = WritePadded(out, threadId, 0, '0');
    out = WriteText(out, ", (", 3);
    out = WriteSigned(out, category);
    *out++ = ':';
    out = WriteSigned(out, level);
    out = WriteText(out, "), ", 3);

    const size_t prefixLength = static_cast<size_t>(out - buffer);
    const size_t room = kMaxRecordLength - prefixLength;
    // Terminated whatever the expansion answers: a failed one (an argument that cannot be
    // converted) keeps what it wrote before the failure, if anything.
    out[0] = '\0';
    out[room] = '\0';
    // Most formats hold only text and plain %d, %s and their kin: those are expanded here, the
    // same bytes in a fraction of the full printf's time.
    size_t expanded = 0;
    va_list quickArguments;  // the quick expansion may read some and decline: printf gets them all
    va_copy(quickArguments, arguments);
    const bool quick = ExpandQuickly(out, room + 1, format, quickArguments, &expanded);
    va_end(quickArguments);
    if (!quick) {
        const int messageLength = ExpandC99(out, room + 1, format, arguments);
        // An answer beyond the room means the message was cut to it.
        expanded = messageLength < 0 ? std::strlen(out) : std::min(static_cast<size_t>(messageLength), room);
    }
    return prefixLength + ShowLineEnds(out, expanded, room);
}

std::string FormatRecord(const SYSTEMTIME& localTime, DWORD threadId, int category, int level, const char* format,
                         va_list arguments) {
    char buffer[kRecordBufferBytes];
    const size_t length = FormatRecord(buffer, localTime, threadId, category, level, format, arguments);
    return std::string(buffer, length);
}

}  // namespace UtilsLib
