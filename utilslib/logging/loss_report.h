#pragma once

#include <windows.h>

#include <cstddef>

#include "utilslib/logging/log_record.h"

namespace UtilsLib {

// The lines a writer lost to the ceiling (the size a log that cannot be cut never passes; see
// docs/logging.md) since it last reported them: how many, and when the first was lost. The
// report is one line in the cut's marker's style:
//   ** Log file could not be truncated: <n> records lost from <time> to <time>**
// Each writer counts and reports its own.
//
// Thread safety: none; the logger's writer thread alone uses it.
class LossReport {
public:
    // The longest report Format() can give.
    static constexpr size_t kMaxBytes = 64 + 24 + 2 * kMaxTimestampLength;

    // Counts one line as lost; the first since the last report notes the local time.
    void Count() {
        if (lostRecords++ == 0) ::GetLocalTime(&firstLoss);
    }
    // Returns the lines lost since the last report.
    ULONGLONG Lost() const { return lostRecords; }
    // Writes the report, up to now, into report with no memory of its own; returns its length.
    size_t Format(char (&report)[kMaxBytes]) const;
    // The report was written: counting starts again.
    void Clear() { lostRecords = 0; }

private:
    ULONGLONG lostRecords = 0;
    SYSTEMTIME firstLoss = {};
};

}  // namespace UtilsLib
