#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace UtilsLib::Bench {

// What the measurements run in: a scratch folder, logging switched on in the registry, and the
// files they write and read.
//
// Thread safety: the main thread only.

// A folder for the run's files; every file is removed when the next round asks for its name
// and at the end. Given a folder (a burst's child process works in its parent's), it uses that
// one and leaves the folder itself in place.
class Scratch {
public:
    explicit Scratch(const std::string& folder = std::string());
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& Path() const { return path; }
    // The path of a file in the folder, with no file there yet.
    std::string File(const std::string& name);

private:
    bool owned;  // made by us, and so removed by us
    std::string path;
    std::vector<std::string> files;  // every name handed out, for removal at the end
};

// Logging switched on in the registry for the run, and put back as it was afterwards.
class LoggingSwitchedOn {
public:
    LoggingSwitchedOn();
    ~LoggingSwitchedOn();
    LoggingSwitchedOn(const LoggingSwitchedOn&) = delete;
    LoggingSwitchedOn& operator=(const LoggingSwitchedOn&) = delete;

private:
    HKEY key = nullptr;
    bool hadValue = false;  // the value as it was before the run
    DWORD previousType = 0;
    DWORD previous = 0;
    DWORD previousSize = 0;
};

// Opens a file as the logger opens its log: read and write, others may read, appended to.
HANDLE CreateLikeTheLogger(const std::string& path);

// A log of `size` bytes that costs little: sparse, with 1 MiB of text at its end.
void MakeSparseLog(const std::string& path, LONGLONG size);

// The file's lines, each with its "\r\n" (a last line without one as it is).
std::vector<std::string> ReadLines(const std::string& path);

// The file's size and the count of '\n' in it; false when it cannot be read.
bool CountLines(const std::string& path, ULONGLONG& size, ULONGLONG& lines);

}  // namespace UtilsLib::Bench
