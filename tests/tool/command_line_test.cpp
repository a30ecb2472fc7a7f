/*
 * Checks how WideArgumentReader splits a command line, and whether ArgumentIsExactly and
 * HeldExactly notice text that the code page can only approximate. The reader is pulled along:
 * NextArgument moves to an argument, then NextUnit hands out its UTF-16 units until none is left.
 * Split drains a reader into a vector, so whole lines can be compared with a table. The code page
 * tests are skipped outside 1252, as their expected bytes belong to that page.
 */
#include "tool/command_line.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::wstring>;

// The arguments after the program's name, as the reader gives them.
Arguments Split(const wchar_t* commandLine) {
    Arguments arguments;
    WideArgumentReader reader(commandLine);
    // An empty argument still makes NextArgument true, with no units to follow, so a bare pair of
    // quotes gives an empty string instead of vanishing. For the program's name alone the first
    // call is already false.
    while (reader.NextArgument()) {
        std::wstring argument;
        wchar_t unit;
        while (reader.NextUnit(unit)) argument.push_back(unit);
        arguments.push_back(argument);
    }
    return arguments;
}

TEST(WideArgumentReaderTest, SplitsTheLineAsTheCRuntimeSplitsArgv) {
    // Backslashes are special only in front of a quote, where each pair gives one and an odd one
    // left over makes the quote literal. Once the C++ escapes are undone, three backslashes and a
    // quote give one backslash and a quote, four and a quote give two backslashes and open a
    // quoted part, and three before a b stay three.
    const struct {
        const wchar_t* line;
        Arguments arguments;
    } kCases[] = {
        {L"tool.exe", {}},
        {L"tool.exe   ", {}},
        {L"tool.exe \"a b c\" d e", {L"a b c", L"d", L"e"}},
        {L"tool.exe \"ab\\\"c\" \"\\\\\" d", {L"ab\"c", L"\\", L"d"}},
        {L"tool.exe a\\\\\\b d\"e f\"g h", {L"a\\\\\\b", L"de fg", L"h"}},
        {L"tool.exe a\\\\\\\"b c d", {L"a\\\"b", L"c", L"d"}},
        {L"tool.exe a\\\\\\\\\"b c\" d e", {L"a\\\\b c", L"d", L"e"}},
        // A pair of quotes inside quotes is one quote, and the quoted part goes on.
        {L"tool.exe a\"b\"\" c d", {L"ab\" c d"}},
        {L"tool.exe \"\" x \"\"", {L"", L"x", L""}},
        {L"tool.exe\ta\t\tb ", {L"a", L"b"}},
        {L"tool.exe \"unterminated quote", {L"unterminated quote"}},
        {L"tool.exe trailing\\", {L"trailing\\"}},
        // The program's name: quotes group, backslashes are kept as they are.
        {L"\"C:\\Program Files\\Tool\\tool.exe\" \"D:\\Data\"", {L"D:\\Data"}},
        {L"C:\\Tools\\tool.exe D:\\Data", {L"D:\\Data"}},
        // The quoting trap: a quoted path that ends in a backslash swallows its closing quote.
        {L"tool.exe \"C:\\Program Files\\App\\\" \"D:\\Data\"", {L"C:\\Program Files\\App\" D:\\Data"}},
        {L"tool.exe \"C:\\Program Files\\App\\\\\" \"D:\\Data\"", {L"C:\\Program Files\\App\\", L"D:\\Data"}},
        {L"tool.exe \"D:\\\" /restore D:\\data-dacl.txt", {L"D:\" /restore D:\\data-dacl.txt"}},
    };
    for (const auto& c : kCases) {
        // Narrows unit by unit, which loses nothing as long as the lines in this table are plain
        // ASCII.
        SCOPED_TRACE(std::string(c.line, c.line + wcslen(c.line)));
        EXPECT_EQ(c.arguments, Split(c.line));
    }
}

TEST(WideArgumentReaderTest, MovingOnSkipsWhatIsLeftOfAnArgument) {
    WideArgumentReader reader(L"tool.exe \"first one\" second");
    ASSERT_TRUE(reader.NextArgument());
    wchar_t unit = 0;
    ASSERT_TRUE(reader.NextUnit(unit));
    EXPECT_EQ(L'f', unit);
    // Only the f has been read. The reader must pass the rest of the quoted argument, and must not
    // take the space inside the quotes for its end.
    ASSERT_TRUE(reader.NextArgument());
    std::wstring second;
    while (reader.NextUnit(unit)) second.push_back(unit);
    EXPECT_EQ(L"second", second);
    EXPECT_FALSE(reader.NextArgument());
}

TEST(ArgumentIsExactlyTest, TakesAnArgumentOnlyWhenTheCodePageHoldsItExactly) {
    // Test programs run without the tool's manifest, in the system's code page.
    if (::GetACP() != 1252) GTEST_SKIP() << "the cases are written for code page 1252, not " << ::GetACP();
    // In each line t is the program's name. A character outside the basic plane is two UTF-16
    // units, hence two question marks in its narrow form, and half a pair gives one.
    const struct {
        const char* name;
        const wchar_t* line;
        const char* narrow;
        bool exact;
    } kCases[] = {
        {"plain", L"t C:\\Data", "C:\\Data", true},
        {"held by the code page", L"t \"C:\\Caf\u00E9 Cr\u00E8me\"", "C:\\Caf\xE9 Cr\xE8me", true},
        {"empty", L"t \"\"", "", true},
        {"escaped quote", L"t a\\\"b", "a\"b", true},
        {"another name", L"t C:\\Data", "C:\\Date", false},
        {"a prefix of it", L"t C:\\Data", "C:\\Dat", false},
        {"longer than it", L"t C:\\Data", "C:\\Data2", false},
        // Best-fit look-alikes that name other folders.
        {"L for \u0141", L"t C:\\\u0141odz", "C:\\Lodz", false},
        {"t for a full-width t", L"t C:\\\uFF54ools", "C:\\tools", false},
        {"question mark for Cyrillic", L"t C:\\\u0434", "C:\\?", false},
        {"outside the plane", L"t C:\\\U0001F4C1", "C:\\??", false},
        {"half a surrogate pair", L"t C:\\\xD83D", "C:\\?", false},
        {"no such argument", L"t", "C:\\Data", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        WideArgumentReader reader(c.line);
        // The reader must stand on an argument before it is compared; where there is none, the
        // comparison is not reached and the result is false.
        EXPECT_EQ(c.exact, reader.NextArgument() && ArgumentIsExactly(reader, c.narrow));
    }
}

TEST(HeldExactlyTest, IsWhetherEveryCharacterIsHeldWithoutAStandIn) {
    if (::GetACP() != 1252) GTEST_SKIP() << "the cases are written for code page 1252, not " << ::GetACP();
    EXPECT_TRUE(HeldExactly(L""));
    // The question mark at the end is a real one and must count as held, although a conversion
    // also uses it for characters it cannot represent.
    EXPECT_TRUE(HeldExactly(L"\"C:\\Tools\\tool.exe\" \"C:\\Caf\u00E9\" ?"));
    EXPECT_FALSE(HeldExactly(L"tool.exe C:\\\u0141odz"));
    EXPECT_FALSE(HeldExactly(L"tool.exe C:\\\uFF54ools"));
    EXPECT_FALSE(HeldExactly(L"tool.exe C:\\\U0001F4C1"));
    EXPECT_FALSE(HeldExactly(L"tool.exe C:\\\xD83D"));
}

}  // namespace
