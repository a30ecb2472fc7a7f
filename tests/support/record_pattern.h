#pragma once

#include <string>

// Regular expressions for the texts the logger writes.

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
