/*
 * Checks the text of a log record: timestamp, thread id, category and level, then the expanded
 * message. Variadic helpers turn a test's arguments into the va_list that FormatRecord takes, and
 * the results are compared with literal strings or with a reference built by a simpler route. The
 * cases cover the printf directives, the cut at the longest record and the escaping of line ends.
 * The tests share only a constant example time, so they need no particular order.
 */
#include "utilslib/logging/log_record.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <sstream>
#include <string>
#include <type_traits>

using UtilsLib::FormatRecord;
using UtilsLib::FormatTimestamp;
using UtilsLib::kMaxRecordLength;

namespace {

// Takes the fields in year, month, day order, though the expected texts show the day first. The
// day of the week stays 0 from the empty initializer.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD milliseconds) {
    SYSTEMTIME time = {};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    time.wMilliseconds = milliseconds;
    return time;
}

// Its single-digit fields and two-digit milliseconds make missing zero padding show, and day and
// month differ so that a swap shows too: it prints as 05/03/2024 09:07:02.045.
const SYSTEMTIME kExampleTime = Time(2024, 3, 5, 9, 7, 2, 45);

// The 5 and 6 are the positions, counted from 1, of the format and of the first variable argument.
// They must follow if a parameter is added or removed.
std::string Record(const SYSTEMTIME& time, DWORD threadId, int category, int level, const char* format, ...)
    UTILSLIB_PRINTF_FORMAT(5, 6);
std::string Record(const SYSTEMTIME& time, DWORD threadId, int category, int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The text is complete in its own string before va_end; after the call the argument list may
    // already be consumed, so nothing may read from it again.
    std::string record = FormatRecord(time, threadId, category, level, format, arguments);
    va_end(arguments);
    return record;
}

// The record built the plain way: the prefix through a string stream, then the prefix and the
// format together through one bounded expansion.
std::string PlainRecord(const SYSTEMTIME& time, DWORD threadId, int category, int level, const char* format, ...)
    UTILSLIB_PRINTF_FORMAT(5, 6);
// Serves as the reference for FormatRecord. The prefix becomes part of the format, which works
// because it contains no percent sign. Line ends pass through here unchanged, so messages that
// contain them cannot be compared this way.
std::string PlainRecord(const SYSTEMTIME& time, DWORD threadId, int category, int level, const char* format, ...) {
    std::ostringstream stream;
    stream << FormatTimestamp(time) << ", "
           << "tid: " << threadId << ", (" << category << ":" << level << "), " << std::string(format);
    const std::string wholeFormat = stream.str();
    char buffer[4096];
    va_list arguments;
    va_start(arguments, format);
    // A bound of 4095 leaves room for 4094 characters and the terminator, the same length at which
    // FormatRecord has to cut.
    std::vsnprintf(buffer, 4095, wholeFormat.c_str(), arguments);
    va_end(arguments);
    return buffer;
}

TEST(FormatTimestampTest, WritesDayMonthYearAndTimeWithMilliseconds) {
    const struct {
        SYSTEMTIME time;
        const char* text;
    } kCases[] = {
        {Time(2025, 2, 1, 9, 5, 3, 7), "01/02/2025 09:05:03.007"},
        {Time(1000, 1, 1, 0, 0, 0, 0), "01/01/1000 00:00:00.000"},
        {Time(9999, 12, 31, 23, 59, 59, 999), "31/12/9999 23:59:59.999"},
        {Time(2024, 3, 5, 0, 0, 0, 0), "05/03/2024 00:00:00.000"},
        {Time(2024, 3, 5, 23, 59, 59, 999), "05/03/2024 23:59:59.999"},
        // Outside the four-digit years the year keeps its field width or takes what it needs.
        {Time(999, 1, 2, 3, 4, 5, 6), "02/01/ 999 03:04:05.006"},
        {Time(30827, 12, 31, 23, 59, 59, 999), "31/12/30827 23:59:59.999"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // One side is a std::string, so the contents are compared and not the pointers.
        EXPECT_EQ(c.text, FormatTimestamp(c.time));
    }
}

TEST(FormatTimestampTest, TheCurrentTimeHasTheSameShape) {
    SYSTEMTIME before;
    ::GetLocalTime(&before);
    const std::string now = FormatTimestamp();
    // 10 characters of date, a space and 12 of time make 23. The assertion ends the test on a
    // shorter text, before substr is used.
    ASSERT_EQ(23u, now.size());
    char expectedDate[16];
    std::snprintf(expectedDate, sizeof(expectedDate), "%02d/%02d/%04d", before.wDay, before.wMonth, before.wYear);
    // Read a moment apart, the two agree on the date unless midnight came between them.
    if (before.wHour != 23 || before.wMinute != 59) {
        EXPECT_EQ(expectedDate, now.substr(0, 10));
    }
}

TEST(FormatRecordTest, BuildsTheRecordText) {
    const std::string kLongText(5000, 'x');
    // Every record is formatted while the table is initialized, before the loop starts; the loop
    // only compares, and the trace names the failing row.
    const struct {
        const char* name;
        std::string record;
        std::string expected;
    } kCases[] = {
        {"a failed grant",
         Record(kExampleTime, 4312, 1, 4, "GrantDirectoryAccessToLocalSystem Failed with error code %d", 5),
         "05/03/2024 09:07:02.045, tid: 4312, (1:4), GrantDirectoryAccessToLocalSystem Failed with error code 5"},
        {"empty format", Record(kExampleTime, 1, 1, 4, ""), "05/03/2024 09:07:02.045, tid: 1, (1:4), "},
        {"two percent signs", Record(kExampleTime, 1, 1, 4, "100%% done"),
         "05/03/2024 09:07:02.045, tid: 1, (1:4), 100% done"},
        {"negative category", Record(kExampleTime, 1, -1, 4, "m"), "05/03/2024 09:07:02.045, tid: 1, (-1:4), m"},
        {"category in decimal", Record(kExampleTime, 1, 0x20, 8, "m"), "05/03/2024 09:07:02.045, tid: 1, (32:8), m"},
        {"extremes", Record(kExampleTime, 0xFFFFFFFF, INT_MIN, INT_MAX, "m"),
         "05/03/2024 09:07:02.045, tid: 4294967295, (-2147483648:2147483647), m"},
        {"zero thread id", Record(kExampleTime, 0, 0, 0, "m"), "05/03/2024 09:07:02.045, tid: 0, (0:0), m"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, c.record);
    }
}

// With a limit of 4094, the 43 characters of this prefix leave 4051 for the message. The cut must
// fall at the same place whether the text comes from an argument, from the format itself or from a
// directive with a width.
TEST(FormatRecordTest, KeepsAtMost4094CharactersPrefixIncluded) {
    // An empty format yields the prefix alone, which gives its length without counting it by hand.
    const std::string prefix = Record(kExampleTime, 4312, 1, 4, "");
    const std::string fits(kMaxRecordLength - prefix.size(), 'a');

    EXPECT_EQ(prefix + fits, Record(kExampleTime, 4312, 1, 4, "%s", fits.c_str()));
    // One character too many: the b is dropped and the record equals the one that fits exactly.
    EXPECT_EQ(prefix + fits, Record(kExampleTime, 4312, 1, 4, "%sb", fits.c_str()));
    // A format without directives is cut the same way. It is built here on purpose, so the
    // compiler's warning about a format that is not a literal does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    EXPECT_EQ(prefix + fits, Record(kExampleTime, 4312, 1, 4, (fits + std::string(3000, 'c')).c_str()));
#pragma GCC diagnostic pop
    // The cut falls inside the first argument, so neither the remaining z's nor the 7 may appear.
    // The temporary string lives until the end of the full statement, so its pointer stays valid
    // during the call.
    const std::string cut = Record(kExampleTime, 4312, 1, 4, "%s%d", std::string(9000, 'z').c_str(), 7);
    EXPECT_EQ(prefix + std::string(kMaxRecordLength - prefix.size(), 'z'), cut);
    // The same through the full printf, which a width calls for.
    EXPECT_EQ(prefix + fits, Record(kExampleTime, 4312, 1, 4, "%1s", (fits + "b").c_str()));
    // The first argument fills the room to the last character, so the second must add nothing.
    EXPECT_EQ(prefix + fits, Record(kExampleTime, 4312, 1, 4, "%1s%s", fits.c_str(), std::string(3000, 'c').c_str()));
}

// The file writer adds the line end itself: in the truncation tests the 8 characters of "boundary"
// become a line of 10 bytes.
TEST(FormatRecordTest, NeverCarriesALineEnd) {
    const std::string record = Record(kExampleTime, 1, 1, 4, "%s", "text");
    EXPECT_EQ(std::string::npos, record.find('\r'));
    EXPECT_EQ(std::string::npos, record.find('\n'));
}

// The long double row needs the 80-bit format: read as a 64-bit double, 0.1 would print as
// 0.1000000000000000055511151. In the final check 300 becomes 300 - 256 = 44 and 70000 becomes
// 70000 - 65536 = 4464.
TEST(FormatRecordTest, ExpandsTheFormatAsC99sPrintfDoes) {
    // The largest size_t depends on the build: 20 decimal digits where it has 8 bytes, 10 where it
    // has 4.
    const bool wideSizes = sizeof(size_t) == 8;
    const struct {
        const char* name;
        std::string record;
        std::string message;
    } kCases[] = {
        {"%zu", Record(kExampleTime, 1, 1, 4, "%zu", SIZE_MAX), wideSizes ? "18446744073709551615" : "4294967295"},
        {"%zd", Record(kExampleTime, 1, 1, 4, "%zd", static_cast<std::make_signed_t<size_t>>(-2)), "-2"},
        {"%zx", Record(kExampleTime, 1, 1, 4, "%zx", SIZE_MAX), wideSizes ? "ffffffffffffffff" : "ffffffff"},
        {"%lld", Record(kExampleTime, 1, 1, 4, "%lld", LLONG_MIN), "-9223372036854775808"},
        {"%llu", Record(kExampleTime, 1, 1, 4, "%llu", ULLONG_MAX), "18446744073709551615"},
        {"%hhu of an unsigned char", Record(kExampleTime, 1, 1, 4, "%hhu", static_cast<unsigned char>(200)), "200"},
        {"%hhu of the largest", Record(kExampleTime, 1, 1, 4, "%hhu", static_cast<unsigned char>(255)), "255"},
        {"%hhd", Record(kExampleTime, 1, 1, 4, "%hhd", static_cast<signed char>(-56)), "-56"},
        {"%hd", Record(kExampleTime, 1, 1, 4, "%hd", static_cast<short>(-1234)), "-1234"},
        {"%jd", Record(kExampleTime, 1, 1, 4, "%jd", INTMAX_MIN), "-9223372036854775808"},
        {"%td", Record(kExampleTime, 1, 1, 4, "%td", static_cast<ptrdiff_t>(-3)), "-3"},
        {"%ls", Record(kExampleTime, 1, 1, 4, "[%ls]", L"wide text"), "[wide text]"},
        {"%lc", Record(kExampleTime, 1, 1, 4, "[%lc]", static_cast<wint_t>(L'W')), "[W]"},
        {"%Lf", Record(kExampleTime, 1, 1, 4, "%Lf", 1.5L), "1.500000"},
        {"%Lg", Record(kExampleTime, 1, 1, 4, "%.25Lg", 0.1L), "0.1000000000000000000013553"},
        {"several",
         Record(kExampleTime, 1, 1, 4, "%zu files, %lld bytes, %hhu%%", size_t{3}, 1LL << 40,
                static_cast<unsigned char>(99)),
         "3 files, 1099511627776 bytes, 99%"},
    };
    const std::string prefix = "05/03/2024 09:07:02.045, tid: 1, (1:4), ";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prefix + c.message, c.record);
    }
    // C99 converts a wider value to the size the format names before it prints it: a runtime that
    // ignored hh or h would print 300 and 70000. Clang's check wants the narrow type itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    EXPECT_EQ(prefix + "44 4464", Record(kExampleTime, 1, 1, 4, "%hhu %hd", 300, 70000));
#pragma GCC diagnostic pop
}

// The record comes out byte for byte as the plain construction makes it.
#define EXPECT_SAME_AS_PLAIN(time, threadId, category, level, ...)       \
    EXPECT_EQ(PlainRecord(time, threadId, category, level, __VA_ARGS__), \
              Record(time, threadId, category, level, __VA_ARGS__))

// The macro expands its arguments twice, once for each builder, so they must not have side
// effects.
TEST(FormatRecordTest, MatchesThePlainConstruction) {
    const std::string longText(6000, 'q');
    // Besides the example, the first and last moments of the four-digit years, for which the
    // timestamp is 23 characters long.
    const SYSTEMTIME kTimes[] = {kExampleTime, Time(1000, 1, 1, 0, 0, 0, 0), Time(9999, 12, 31, 23, 59, 59, 999)};
    for (const SYSTEMTIME& time : kTimes) {
        SCOPED_TRACE(FormatTimestamp(time));
        EXPECT_SAME_AS_PLAIN(time, 4312, 1, 4, "GrantDirectoryAccessToLocalSystem Failed with error code %d", 5);
        EXPECT_SAME_AS_PLAIN(time, 0, 0, 0, "");
        EXPECT_SAME_AS_PLAIN(time, 0xFFFFFFFF, INT_MIN, INT_MAX, "%%");
        EXPECT_SAME_AS_PLAIN(time, 17, -1, -1, "%d %u %x %X %o", -42, 42u, 0xbeefu, 0xBEEFu, 8u);
        EXPECT_SAME_AS_PLAIN(time, 17, 0x20, 8, "[%5d|%-5d|%05d|%+d]", 12, 12, 12, 12);
        EXPECT_SAME_AS_PLAIN(time, 17, 3, 3, "%s and %c and %.3s", "text", 'z', "truncate");
        EXPECT_SAME_AS_PLAIN(time, 17, 3, 3, "%-10s|%10s|", "left", "right");
        EXPECT_SAME_AS_PLAIN(time, 17, 3, 3, "%.2f %e %g", 3.14159, 12345.678, 0.0001);
        // Quick directives, then one that only the full printf expands, from the first argument.
        EXPECT_SAME_AS_PLAIN(time, 17, 3, 3, "%d %s %u then %.1f then %s", -1, "text", 7u, 2.5, "end");
        EXPECT_SAME_AS_PLAIN(time, 17, 3, 3, "%lld %llu %zu", -1234567890123LL, 1234567890123ULL, sizeof(time));
        // The form of a printed pointer is left to the runtime, so it is compared with the
        // reference and not with a literal.
        EXPECT_SAME_AS_PLAIN(time, 17, 3, 3, "%p", reinterpret_cast<void*>(0x1234));
        // 6000 characters exceed the limit, so both builders must cut at the same byte. In the
        // next check the bar and the 5 lie beyond the cut.
        EXPECT_SAME_AS_PLAIN(time, 17, 3, 3, "%s", longText.c_str());
        EXPECT_SAME_AS_PLAIN(time, 17, 3, 3, "%s|%d", longText.c_str(), 5);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"  // a long format without directives, on purpose
        EXPECT_SAME_AS_PLAIN(time, 17, 3, 3, longText.c_str());
#pragma GCC diagnostic pop
        // Line ends are the one difference (shown visibly, below).
        EXPECT_SAME_AS_PLAIN(time, 17, 3, 3, "tab\there, bell\a, escape \x1b");
    }
}

TEST(FormatRecordTest, ALineEndInTheMessageIsWrittenVisiblySoThatTheRecordStaysOneLine) {
    const std::string prefix = "05/03/2024 09:07:02.045, tid: 4312, (1:4), ";
    const struct {
        const char* name;
        std::string message;
        std::string written;
    } kCases[] = {
        {"CR", "a\rb", "a\\rb"},
        {"LF", "a\nb", "a\\nb"},
        {"CRLF, a forged record behind it", "refused for x\r\n05/03/2024 09:07:03.000, tid: 1, (1:4), forged",
         "refused for x\\r\\n05/03/2024 09:07:03.000, tid: 1, (1:4), forged"},
        {"a system message's CRLF at the end", "Access is denied.\r\n", "Access is denied.\\r\\n"},
        {"none: unchanged byte for byte", "tab\there, \\r stays, bytes \x01\x7f\xff",
         "tab\there, \\r stays, bytes \x01\x7f\xff"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The message is passed as an argument and never as the format, so its bytes are not read
        // as directives.
        EXPECT_EQ(prefix + c.written, Record(kExampleTime, 4312, 1, 4, "%s", c.message.c_str()));
    }
    // Found wherever it stands, in messages of any length; bytes that only resemble a line end
    // are left alone.
    const std::string lookAlikes = "\x0b\x0c\x0e\x8a\x8d\xff\x09\x1a\x2d\x0d\x0a";
    // Each position in each length up to 40 is tried with both characters, 820 positions in total,
    // so a search that mishandles the first bytes, the last or a leftover tail fails here.
    for (size_t length = 1; length <= 40; ++length) {
        for (size_t at = 0; at < length; ++at) {
            for (const char lineEnd : {'\r', '\n'}) {
                std::string message(length, 'm');
                for (size_t i = 0; i < length; ++i) message[i] = lookAlikes[i % 9];
                // The message without a line end is checked first, so a failure further down can
                // only concern the byte put in next.
                const std::string plain = Record(kExampleTime, 4312, 1, 4, "%s", message.c_str());
                ASSERT_EQ(prefix + message, plain) << "a look-alike was changed, length " << length;
                message[at] = lineEnd;
                const std::string shown = Record(kExampleTime, 4312, 1, 4, "%s", message.c_str());
                // One byte becomes two and its neighbours stay. For length 3 and an LF at 1, the
                // result is 0x0b, a backslash, an n and 0x0e. At the last position the final
                // substr starts at the end of the string and is empty.
                ASSERT_EQ(prefix + message.substr(0, at) + (lineEnd == '\r' ? "\\r" : "\\n") + message.substr(at + 1),
                          shown)
                    << "length " << length << ", line end at " << at;
            }
        }
    }
    // Shown at the end of the room, the record is still cut to the longest.
    const std::string full(kMaxRecordLength - prefix.size() - 1, 'x');
    // The first line end needs two characters but only its backslash fits, so the limit applies to
    // the escaped text. Cutting first and escaping afterwards would give 4095 characters.
    const std::string record = Record(kExampleTime, 4312, 1, 4, "%s\n\n", full.c_str());
    EXPECT_EQ(kMaxRecordLength, record.size());
    EXPECT_EQ(prefix + full + "\\", record);
}

}  // namespace
