#include "utilslib/logging/log_folders.h"

#include <vector>

namespace UtilsLib {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The position just past the next separator at or after `from`, or the path's length.
size_t PastComponent(const std::string& path, size_t from) {
    while (from < path.size() && !IsSeparator(path[from])) ++from;
    return from < path.size() ? from + 1 : from;
}

// "UNC\" in any letter case, as the system takes it after a "\\?\" or "\\.\" prefix.
bool IsUncAt(const std::string& path, size_t at) {
    if (path.size() < at + 4 || !IsSeparator(path[at + 3])) return false;
    for (size_t i = 0; i < 3; ++i) {
        if ((path[at + i] & ~0x20) != "UNC"[i]) return false;
    }
    return true;
}

bool IsDriveAt(const std::string& path, size_t at) {
    return path.size() >= at + 2 && path[at + 1] == ':' &&
           ((path[at] >= 'A' && path[at] <= 'Z') || (path[at] >= 'a' && path[at] <= 'z'));
}

// The path made full as the file calls would make it; the path itself when that fails, or when
// it is a "\\?\" path, which the system takes literally.
std::string FullPath(const std::string& path) {
    if (path.compare(0, 4, "\\\\?\\") == 0) return path;
    std::vector<char> full(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return path;
        if (length < full.size()) return std::string(full.data(), length);
        full.resize(length);  // the answer is the room needed, terminator included
    }
}

}  // namespace

size_t FolderRootLength(const std::string& path) {
    const bool twoSeparators = path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
    if (twoSeparators && path.size() >= 4 && (path[2] == '?' || path[2] == '.') && IsSeparator(path[3])) {
        // "\\?\" or "\\.\": then a drive, "UNC\server\share\", or a volume or device name.
        const size_t afterPrefix = 4;
        if (IsDriveAt(path, afterPrefix)) return PastComponent(path, afterPrefix);
        if (IsUncAt(path, afterPrefix)) return PastComponent(path, PastComponent(path, afterPrefix + 4));
        return PastComponent(path, afterPrefix);
    }
    // "\\server\share\".
    if (twoSeparators) return PastComponent(path, PastComponent(path, 2));
    if (IsDriveAt(path, 0)) return path.size() > 2 && IsSeparator(path[2]) ? 3 : 2;
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

DWORD MakeLogFolders(const std::string& filePath) {
    const std::string path = FullPath(filePath);
    // Each folder from the root down, the file's own name left out: one that exists answers
    // ERROR_ALREADY_EXISTS (or, where the caller may not see its parent, ERROR_ACCESS_DENIED),
    // so each failure is checked against what stands there now.
    for (size_t end = PastComponent(path, FolderRootLength(path)); end < path.size(); end = PastComponent(path, end)) {
        if (IsSeparator(path[end - 2])) continue;  // an empty component: "a\\b"
        const std::string folder = path.substr(0, end - 1);
        if (::CreateDirectoryA(folder.c_str(), nullptr)) continue;
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesA(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        return error;
    }
    return ERROR_SUCCESS;
}

}  // namespace UtilsLib
