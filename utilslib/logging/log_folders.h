#pragma once

#include <windows.h>

#include <string>

namespace UtilsLib {

// The folders on the way to the log file, made when they do not exist.

// Returns the length of the start of a full path that names no folder to make: a drive ("C:\"),
// a server's share ("\\server\share\"), a long or device path's prefix and what it leads to
// ("\\?\C:\", "\\?\UNC\server\share\", "\\.\Volume{...}\"), or a lone leading separator. 0 for a
// relative path. Either separator counts.
size_t FolderRootLength(const std::string& path);

// Makes every folder of filePath (every component but its last, from the root down) that does
// not exist, with CreateDirectoryA and default security, so that each inherits what its parent
// grants. The path is made full first (GetFullPathNameA: the current folder, "." and "..")
// unless it begins "\\?\", which the system takes as it stands. A folder that another process
// makes meanwhile, or that a link names, counts as made. Returns 0 when every folder is there
// afterwards, else the Win32 error code of the first one that is not (ERROR_ACCESS_DENIED,
// ERROR_INVALID_NAME, ERROR_ALREADY_EXISTS for a file in its place...).
DWORD MakeLogFolders(const std::string& filePath);

}  // namespace UtilsLib
