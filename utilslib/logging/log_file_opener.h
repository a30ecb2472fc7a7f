#pragma once

#include <windows.h>

#include <string>

#include "utilslib/logging/log_file_calls.h"
#include "utilslib/runtime/unique_any.h"

namespace UtilsLib {

// Opens the log's name, and refuses what a cut must not touch. The name is opened for reading and
// writing (others may read and write it too, but not delete it), made when it is missing, and
// its folders too (MakeLogFolders); it is not followed when it is a link. What was opened is then
// checked on the handle, not on the name beforehand (the name may change in between): it must be
// a disk file, not a directory, with one name only, and not a reparse point that names another
// file (a symbolic link, a mount point). A file that another kind of reparse point marks
// (deduplicated, compressed, a cloud placeholder) is opened again through the system's filters,
// and taken when that is the very same file.
//
// Thread safety: none; one caller at a time.
class LogFileOpener {
public:
    // The name and the calls are used during Open() only.
    LogFileOpener(const std::string& name, const LogFileCalls& systemCalls) : path(name), calls(systemCalls) {}
    LogFileOpener(const LogFileOpener&) = delete;
    LogFileOpener& operator=(const LogFileOpener&) = delete;

    // Returns ERROR_SUCCESS with the file's handle in *opened; otherwise the Win32 error code of
    // why it cannot be had, *opened left invalid: the folder's or the open's own error,
    // ERROR_SHARING_VIOLATION while a program that does not share it holds the file,
    // ERROR_CANT_ACCESS_FILE for a file refused (and closed again, nothing written).
    [[nodiscard]] DWORD Open(UniqueHandle* opened) const;

private:
    // What the handle opened with the name not followed is.
    enum class FileKind {
        kPlain,    // a disk file, not a reparse point
        kMarked,   // a disk file that a reparse point marks for a filter (deduplication and the like)
        kRefused,  // anything else: a device, a directory, a link to another file
    };

    // Opens the log's name with the given disposition and flags, through calls.createFile.
    HANDLE OpenName(DWORD disposition, DWORD flags) const;
    FileKind KindOf(HANDLE file) const;
    // Opens a marked file again through its filter and puts that handle in *file when it is the
    // same file. Returns ERROR_SUCCESS then; ERROR_CANT_ACCESS_FILE when it is another (or none),
    // ERROR_SHARING_VIOLATION when it is held.
    DWORD ReopenThroughFilters(UniqueHandle* file) const;
    // Returns whether two handles are open on the very same file: the same volume and file index.
    static bool SameFile(HANDLE first, HANDLE second);
    // Returns whether the open file has this one name, and is no directory.
    bool HasOneName(HANDLE file) const;

    const std::string& path;
    const LogFileCalls& calls;
};

}  // namespace UtilsLib
