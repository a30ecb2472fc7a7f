/*
 * Sets up the files and the registry state that measurements run on, and undoes both in
 * destructors, so scope decides how long they last. Paths from Scratch::File go to the functions
 * that make files, and two readers sharing one chunked loop read files back. A path made any other
 * way is not removed at the end.
 */
#include "bench/surroundings.h"

#include <algorithm>
#include <memory>

#include "utilslib/runtime/unique_any.h"
#include "utilslib/settings/live_reg_settings.h"

namespace UtilsLib::Bench {

Scratch::Scratch(const std::string& folder) : owned(folder.empty()) {
    if (owned) {
        char temp[MAX_PATH];
        ::GetTempPathA(MAX_PATH, temp);
        // GetTempPathA ends its path with a backslash, so none is added; the process id keeps runs
        // going on at once out of each other's folder.
        path = std::string(temp) + "logger_bench_" + std::to_string(::GetCurrentProcessId());
        ::CreateDirectoryA(path.c_str(), nullptr);
    } else {
        path = folder;
    }
}

Scratch::~Scratch() {
    // Files go first: RemoveDirectoryA removes only an empty folder.
    for (const std::string& file : files) ::DeleteFileA(file.c_str());
    if (owned) ::RemoveDirectoryA(path.c_str());
}

std::string Scratch::File(const std::string& name) {
    files.push_back(path + "\\" + name);
    ::DeleteFileA(files.back().c_str());
    return files.back();
}

LoggingSwitchedOn::LoggingSwitchedOn() {
    ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tavrin\\Ostrel", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr);
    // Going in, the room in previous; coming out, the bytes stored there, which the destructor
    // writes back under the same type.
    DWORD size = sizeof(previous);
    hadValue = ::RegQueryValueExA(key, "orvosvc_logging", nullptr, &previousType, reinterpret_cast<BYTE*>(&previous),
                                  &size) == ERROR_SUCCESS;
    previousSize = size;
    const DWORD on = 1;
    ::RegSetValueExA(key, "orvosvc_logging", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on));
    LiveRegSettings::Instance()->Refresh();
}

LoggingSwitchedOn::~LoggingSwitchedOn() {
    if (hadValue) {
        ::RegSetValueExA(key, "orvosvc_logging", 0, previousType, reinterpret_cast<const BYTE*>(&previous),
                         previousSize);
    } else {
        ::RegDeleteValueA(key, "orvosvc_logging");
    }
    ::RegCloseKey(key);
}

HANDLE CreateLikeTheLogger(const std::string& path) {
    return ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

void MakeSparseLog(const std::string& path, LONGLONG size) {
    const UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                          nullptr));
    // Ends with a line end, as a log does: a writer would otherwise end its last line first.
    std::string tail(1 << 20, 'x');
    tail.replace(tail.size() - 2, 2, "\r\n");
    LARGE_INTEGER position;
    // Writing past the end stretches the file: for 10 MiB the tail starts at 9 MiB and ends at
    // exactly 10. A size below 1 MiB would make the position negative and the seek fail.
    position.QuadPart = size - static_cast<LONGLONG>(tail.size());
    ::SetFilePointerEx(file.Get(), position, nullptr, FILE_BEGIN);
    DWORD written = 0;
    ::WriteFile(file.Get(), tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr);
}

namespace {

// Hands `chunk` every piece of the file in turn; false when it cannot be opened.
template <typename Chunk>
bool ReadInChunks(const std::string& path, Chunk chunk) {
    // Sharing for writing lets this open a log whose writer still holds it.
    const UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) return false;
    const DWORD kChunkBytes = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
    DWORD read = 0;
    while (::ReadFile(file.Get(), buffer.get(), kChunkBytes, &read, nullptr) && read > 0) chunk(buffer.get(), read);
    return true;
}

}  // namespace

std::vector<std::string> ReadLines(const std::string& path) {
    std::string text;
    // Splitting waits for the whole text, since a "\r\n" may straddle two chunks. A file that
    // cannot be opened gives an empty list.
    ReadInChunks(path, [&](const char* bytes, DWORD count) { text.append(bytes, count); });
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        // For "a\r\nb", end is 1 and next 3, giving "a\r\n"; then nothing is found and "b" runs to
        // the end.
        const size_t next = end == std::string::npos ? text.size() : end + 2;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    return lines;
}

bool CountLines(const std::string& path, ULONGLONG& size, ULONGLONG& lines) {
    size = 0;
    lines = 0;
    return ReadInChunks(path, [&](const char* bytes, DWORD count) {
        size += count;
        // One byte cannot straddle chunks, so no text is kept; a last line without '\n' is not
        // counted.
        lines += static_cast<ULONGLONG>(std::count(bytes, bytes + count, '\n'));
    });
}

}  // namespace UtilsLib::Bench
