#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"

// The texts the logger writes: what the callers logged, and regular expressions for the rest.

// The messages of the records in a log's text, each line stripped of its record prefix; a line
// without one is kept whole.
inline std::vector<std::string> Messages(const std::string& logText) {
    std::vector<std::string> messages;
    for (const std::string& line : SplitLines(logText)) {
        const size_t start = line.find("), ");
        messages.push_back(start == std::string::npos ? line : line.substr(start + 3));
    }
    return messages;
}

// The time of a record or of the truncation marker; captures day, month and year. The patterns
// below are built from the constant text, never from another string: clang for Windows runs the
// initialisers of inline variables in no fixed order, so one may still be empty when another
// reads it.
inline constexpr char kTimestampPatternText[] = R"((\d\d)/(\d\d)/(\d{4}) \d\d:\d\d:\d\d\.\d{3})";
inline const std::string kTimestampPattern = kTimestampPatternText;

// Everything of a record before the message; captures day, month, year and thread id.
inline std::string RecordPrefixPattern(int category, int level) {
    return kTimestampPattern + R"(, tid: (\d+), \()" + std::to_string(category) + ":" + std::to_string(level) +
           R"(\), )";
}

// The whole truncation marker, its empty line included; captures day, month and year.
inline const std::string kTruncationMarkerPattern = std::string(R"(\*\* Log file was truncated at )") +
                                                    kTimestampPatternText + R"(\*\*\r\n\r\n)";
// The marker of a cut that has not (yet) shortened the file.
inline const std::string kUnfinishedCutMarkerPattern = std::string(R"(\*\* Log file not truncated at )") +
                                                       kTimestampPatternText + R"(\*\*\r\n\r\n)";
