#include "tool/command_line.h"

#include <windows.h>

namespace {

bool IsBlank(wchar_t unit) { return unit == L' ' || unit == L'\t'; }

// Enough for one character in any code page.
const int kCharacterBytes = 8;

// One character (one UTF-16 unit, or a surrogate pair) in this process's code page. Returns its
// length in bytes, or 0 when the code page cannot hold it exactly.
int InThisCodePage(const wchar_t* units, int count, char (&bytes)[kCharacterBytes]) {
    BOOL usedDefault = FALSE;
    const int length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, count, bytes, kCharacterBytes,
                                             nullptr, &usedDefault);
    return length > 0 && !usedDefault ? length : 0;
}

bool IsHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

WideArgumentReader::WideArgumentReader(const wchar_t* commandLine) : position(commandLine) {
    bool quoted = false;
    while (*position != L'\0' && (quoted || !IsBlank(*position))) {
        if (*position == L'"') quoted = !quoted;
        ++position;
    }
}

bool WideArgumentReader::NextArgument() {
    wchar_t unit;
    while (NextUnit(unit)) {
    }
    while (IsBlank(*position)) ++position;
    if (*position == L'\0') return false;
    inArgument = true;
    inQuotes = false;
    return true;
}

bool WideArgumentReader::NextUnit(wchar_t& unit) {
    for (;;) {
        if (backslashesToGive > 0) {
            --backslashesToGive;
            unit = L'\\';
            return true;
        }
        if (quoteToGive) {
            quoteToGive = false;
            unit = L'"';
            return true;
        }
        if (!inArgument) return false;
        const wchar_t next = *position;
        if (next == L'\0' || (!inQuotes && IsBlank(next))) {
            inArgument = false;
            return false;
        }
        if (next == L'\\') {
            size_t count = 0;
            while (*position == L'\\') {
                ++count;
                ++position;
            }
            // Before a quote, each pair is one backslash, and one left over escapes the quote;
            // elsewhere they are what they are.
            if (*position == L'"') {
                backslashesToGive = count / 2;
                if (count % 2 == 1) {
                    quoteToGive = true;
                    ++position;
                }
            } else {
                backslashesToGive = count;
            }
            continue;
        }
        ++position;
        if (next == L'"') {
            if (inQuotes && *position == L'"') {
                ++position;
                unit = L'"';
                return true;
            }
            inQuotes = !inQuotes;
            continue;
        }
        unit = next;
        return true;
    }
}

bool HeldExactly(const wchar_t* text) {
    char bytes[kCharacterBytes];
    while (*text != L'\0') {
        const int units = IsHighSurrogate(text[0]) && text[1] != L'\0' ? 2 : 1;
        if (InThisCodePage(text, units, bytes) == 0) return false;
        text += units;
    }
    return true;
}

bool ArgumentIsExactly(WideArgumentReader& reader, const char* narrow) {
    wchar_t units[2];
    while (reader.NextUnit(units[0])) {
        int count = 1;
        // A surrogate pair is one character; half of one is held by no code page.
        if (IsHighSurrogate(units[0]) && reader.NextUnit(units[1])) count = 2;
        char bytes[kCharacterBytes];
        const int length = InThisCodePage(units, count, bytes);
        if (length == 0) return false;
        for (int i = 0; i < length; ++i) {
            if (*narrow == '\0' || *narrow != bytes[i]) return false;
            ++narrow;
        }
    }
    return *narrow == '\0';
}
