#pragma once

#include <string>

// Regular expressions for the texts the logger writes.

// The time of a record or of the truncation marker; captures day, month and year.
inline const std::string kTimestampPattern = R"((\d\d)/(\d\d)/(\d{4}) \d\d:\d\d:\d\d\.\d{3})";

// Everything of a record before the message; captures day, month, year and thread id.
inline std::string RecordPrefixPattern(int category, int level) {
    return kTimestampPattern + R"(, tid: (\d+), \()" + std::to_string(category) + ":" + std::to_string(level) +
           R"(\), )";
}

// The whole truncation marker, its empty line included; captures day, month and year.
inline const std::string kTruncationMarkerPattern =
    R"(\*\* Log file was truncated at )" + kTimestampPattern + R"(\*\*\r\n\r\n)";
