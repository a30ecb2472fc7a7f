/*
 * Checks the fast printf-style expander against the C library and against fixed texts. Each test
 * sends a format and its arguments through Quickly, which records whether ExpandQuickly accepted
 * them and what it left in the buffer. Accepted formats are compared with Printf's result for the
 * same call or with a literal. Formats outside the quick set need only be declined.
 */
#include "utilslib/logging/quick_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

using UtilsLib::ExpandQuickly;

namespace {

const size_t kRoom = 256;

// When quick is false, text holds the buffer's raw bytes up to the room, not an expansion.
struct Expansion {
    bool quick = false;
    std::string text;
    size_t length = 0;
};

// The numbers count parameters from one: the format is the second, the first variadic argument the
// third.
Expansion Quickly(size_t room, const char* format, ...) UTILSLIB_PRINTF_FORMAT(2, 3);
Expansion Quickly(size_t room, const char* format, ...) {
    // The room must not exceed kRoom. The extra byte keeps the terminator check in bounds even if
    // the reported length equals the full room.
    char out[kRoom + 1];
    // With a filler that is not zero, a terminator found later must have been written by the
    // expansion.
    std::memset(out, '#', sizeof(out));
    Expansion expansion;
    va_list arguments;
    va_start(arguments, format);
    expansion.quick = ExpandQuickly(out, room, format, arguments, &expansion.length);
    va_end(arguments);
    expansion.text = expansion.quick ? std::string(out, expansion.length) : std::string(out, room);
    if (expansion.quick) {
        EXPECT_EQ('\0', out[expansion.length]) << "not terminated";
    }
    return expansion;
}

// What C99's printf (mingw-w64's, here) writes for the same format and arguments.
std::string Printf(const char* format, ...) UTILSLIB_PRINTF_FORMAT(1, 2);
std::string Printf(const char* format, ...) {
    char out[kRoom];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf returns the length before any cut, so the result must stay under kRoom characters
    // for the string built from it to lie within the buffer.
    const int length = std::vsnprintf(out, sizeof(out), format, arguments);
    va_end(arguments);
    return std::string(out, static_cast<size_t>(length));
}

// The quick expansion, and printf's, of the same call.
#define EXPECT_AS_PRINTF(format, ...)                                 \
    do {                                                              \
        const Expansion quick = Quickly(kRoom, format, __VA_ARGS__);  \
        EXPECT_TRUE(quick.quick) << format << " was not expanded";    \
        EXPECT_EQ(Printf(format, __VA_ARGS__), quick.text) << format; \
    } while (false)

// The macro evaluates its arguments twice, once for each expansion, so they must have no side
// effects. In the narrowing case at the end, 300 under %hhu becomes 44, 70000 under %hd becomes
// 4464, and 0x141 under %c becomes 'A'.
TEST(ExpandQuicklyTest, WritesWhatC99sPrintfWrites) {
    EXPECT_AS_PRINTF("GrantDirectoryAccessToLocalSystem Failed with error code %d", 5);
    EXPECT_AS_PRINTF("%d|%i|%d|%d", 0, -7, INT_MIN, INT_MAX);
    EXPECT_AS_PRINTF("%u|%x|%X|%o", UINT_MAX, 0xBEEFu, 0xBEEFu, 8u);
    EXPECT_AS_PRINTF("%hhd|%hhu|%hhx|%hd|%hu|%ho", static_cast<signed char>(-56), static_cast<unsigned char>(255),
                     static_cast<unsigned char>(171), static_cast<short>(SHRT_MIN), static_cast<unsigned short>(65535),
                     static_cast<unsigned short>(8));
    EXPECT_AS_PRINTF("%ld|%lu|%lx", LONG_MIN, ULONG_MAX, 0xABCDEFUL);
    // The extremes give the longest digit runs: ULLONG_MAX takes 22 digits in octal.
    EXPECT_AS_PRINTF("%lld|%lli|%llu|%llX|%llo", LLONG_MIN, LLONG_MAX, ULLONG_MAX, ULLONG_MAX, ULLONG_MAX);
    EXPECT_AS_PRINTF("%jd|%ju|%jx", INTMAX_MIN, UINTMAX_MAX, UINTMAX_MAX);
    EXPECT_AS_PRINTF("%zu|%zd|%zx|%zo", SIZE_MAX, static_cast<std::make_signed_t<size_t>>(-1), SIZE_MAX, SIZE_MAX);
    EXPECT_AS_PRINTF("%td|%tu|%tx", PTRDIFF_MIN, static_cast<std::make_unsigned_t<ptrdiff_t>>(PTRDIFF_MAX),
                     static_cast<std::make_unsigned_t<ptrdiff_t>>(-1));
    EXPECT_AS_PRINTF("[%s] [%s] [%c%c]", "text", "", 'a', 'z');
    EXPECT_AS_PRINTF("100%% of %d, %%d is no directive", 3);
    // The expected text for a null string is whatever printf writes, so no spelling is fixed here.
    EXPECT_AS_PRINTF("%s", static_cast<const char*>(nullptr));
    // C99 converts a wider value to the size the directive names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    EXPECT_AS_PRINTF("%hhu|%hhd|%hd|%hu|%c", 300, 200, 70000, -1, 0x141);
#pragma GCC diagnostic pop
}

// These call Quickly directly because the macro needs at least one argument after the format.
TEST(ExpandQuicklyTest, AFormatWithoutDirectivesIsCopied) {
    const Expansion text = Quickly(kRoom, "no directive at all");
    EXPECT_TRUE(text.quick);
    EXPECT_EQ("no directive at all", text.text);
    const Expansion empty = Quickly(kRoom, "");
    EXPECT_TRUE(empty.quick);
    EXPECT_EQ("", empty.text);
}

// A cut still counts as a quick expansion, and the length reported is that of the cut text. With a
// room of 5, "ab-123456" leaves four characters, "ab-1", and the terminator.
TEST(ExpandQuicklyTest, CutsToTheRoomAndTerminates) {
    const struct {
        const char* name;
        size_t room;
        Expansion expansion;
        std::string text;
    } kCases[] = {
        {"text", 5, Quickly(5, "abcdefgh%d", 1), "abcd"},
        {"inside a number", 5, Quickly(5, "ab%d", -123456), "ab-1"},
        {"inside a string", 4, Quickly(4, "%s%s", "xy", "zzzz"), "xyz"},
        {"a single character", 3, Quickly(3, "%c%c%c", 'a', 'b', 'c'), "ab"},
        {"no room but the terminator", 1, Quickly(1, "%d", 42), ""},
    };
    // The expansions ran while the table was built, so a failed terminator check inside Quickly is
    // reported without the case's name.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.expansion.quick);
        EXPECT_EQ(c.text, c.expansion.text);
    }
}

// One unsupported directive declines the whole format, even after a supported one, as in "%d then
// %e". What the buffer holds then is not checked.
TEST(ExpandQuicklyTest, DeclinesEveryOtherFormat) {
    const struct {
        const char* name;
        Expansion expansion;
    } kCases[] = {
        {"a width", Quickly(kRoom, "%5d", 1)},
        {"a flag", Quickly(kRoom, "%-d", 1)},
        {"a zero flag", Quickly(kRoom, "%05d", 1)},
        {"a precision", Quickly(kRoom, "%.3s", "text")},
        {"a width from an argument", Quickly(kRoom, "%*d", 5, 1)},
        {"a floating point number", Quickly(kRoom, "%f", 1.5)},
        {"a pointer", Quickly(kRoom, "%p", static_cast<void*>(nullptr))},
        {"a wide string", Quickly(kRoom, "%ls", L"wide")},
        {"a wide character", Quickly(kRoom, "%lc", static_cast<wint_t>(L'w'))},
        {"a long double", Quickly(kRoom, "%Lf", 1.5L)},
        {"a quick directive before a slow one", Quickly(kRoom, "%d then %e", 1, 2.0)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.expansion.quick);
    }
}

}  // namespace
