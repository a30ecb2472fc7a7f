#pragma once

#include <cstddef>

// The tool takes its arguments narrow, in the process's code page. Where that is not UTF-8
// (Windows before 10 version 1903), Windows makes the narrow command line from the wide one with
// best-fit mapping: a character the code page lacks may arrive as a look-alike ("L" for "Ł"),
// which could name another folder. The wide command line tells which arguments arrived exactly.

// Reads the arguments of a wide command line as the C runtime splits it into argv: the program's
// name by its own rule (quotes group, nothing is escaped), then arguments separated by spaces and
// tabs, where quotes group, a pair of quotes inside quotes is one quote, and backslashes escape
// only a quote. Reads the text in place and allocates nothing; the text must outlive the reader.
class WideArgumentReader {
public:
    // Positioned after the program's name.
    explicit WideArgumentReader(const wchar_t* commandLine);

    // Moves to the next argument, past what is left of the current one. Returns false when there
    // is none.
    bool NextArgument();
    // Gives the next UTF-16 unit of the current argument. Returns false at its end.
    bool NextUnit(wchar_t& unit);

private:
    const wchar_t* position;
    bool inArgument = false;
    bool inQuotes = false;
    size_t backslashesToGive = 0;
    bool quoteToGive = false;
};

// Returns true when every character of text is held exactly by this process's code page: no
// best-fit look-alike, no default character.
bool HeldExactly(const wchar_t* text);

// Returns true when the reader's current argument, each character held exactly by this
// process's code page, is narrow, byte for byte. Reads the rest of the argument.
bool ArgumentIsExactly(WideArgumentReader& reader, const char* narrow);
