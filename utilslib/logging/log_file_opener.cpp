#include "utilslib/logging/log_file_opener.h"

#include <utility>

#include "utilslib/logging/log_folders.h"

namespace UtilsLib {

DWORD LogFileOpener::Open(UniqueHandle* opened) const {
    // A link under the log's name is opened as itself, never followed, so that it is refused
    // below rather than written through.
    HANDLE first = OpenName(OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
    DWORD error = first == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (error == ERROR_PATH_NOT_FOUND) {
        // A folder on the way is missing (a fresh machine, a folder someone removed): made, and
        // the open tried again. A folder that cannot be made is the reason to report.
        error = MakeLogFolders(path);
        if (error == ERROR_SUCCESS) {
            first = OpenName(OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
            error = first == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
        }
    }
    UniqueHandle file(first);
    if (!file.IsValid()) return error;
    // Checked on the handle, not on the name beforehand: the name may change in between.
    error = ERROR_CANT_ACCESS_FILE;
    switch (KindOf(file.Get())) {
        case FileKind::kPlain:
            error = ERROR_SUCCESS;
            break;
        case FileKind::kMarked:
            error = ReopenThroughFilters(&file);
            break;
        case FileKind::kRefused:
            break;
    }
    if (error == ERROR_SUCCESS && !HasOneName(file.Get())) error = ERROR_CANT_ACCESS_FILE;
    if (error != ERROR_SUCCESS) return error;  // the file refused is closed here
    *opened = std::move(file);
    return ERROR_SUCCESS;
}

HANDLE LogFileOpener::OpenName(DWORD disposition, DWORD flags) const {
    // Others may read and write the log while it is written (other copies of the program append
    // to it), but not delete it.
    return calls.createFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

LogFileOpener::FileKind LogFileOpener::KindOf(HANDLE file) const {
    if (::GetFileType(file) != FILE_TYPE_DISK) return FileKind::kRefused;
    FILE_ATTRIBUTE_TAG_INFO attributes = {};
    if (!calls.getFileInformation(file, FileAttributeTagInfo, &attributes, sizeof(attributes))) {
        return FileKind::kRefused;
    }
    if (attributes.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kRefused;
    if (!(attributes.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return FileKind::kPlain;
    // A name surrogate (a symbolic link, a mount point) stands for another file, which a cut
    // would destroy. Other reparse points mark an ordinary file for a filter that serves its data.
    return IsReparseTagNameSurrogate(attributes.ReparseTag) ? FileKind::kRefused : FileKind::kMarked;
}

DWORD LogFileOpener::ReopenThroughFilters(UniqueHandle* file) const {
    // Opened as the reparse point itself, the file's data would bypass the filter that serves it.
    // The name may have changed since the first open: the file opened now, with the name
    // followed (and never made anew), is taken only when it is the very same file.
    UniqueHandle followed(OpenName(OPEN_EXISTING, 0));
    if (!followed.IsValid()) {
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? ERROR_SHARING_VIOLATION : ERROR_CANT_ACCESS_FILE;
    }
    if (!SameFile(file->Get(), followed.Get())) return ERROR_CANT_ACCESS_FILE;
    *file = std::move(followed);
    return ERROR_SUCCESS;
}

bool LogFileOpener::SameFile(HANDLE first, HANDLE second) {
    BY_HANDLE_FILE_INFORMATION firstIndex = {};
    BY_HANDLE_FILE_INFORMATION secondIndex = {};
    return ::GetFileInformationByHandle(first, &firstIndex) && ::GetFileInformationByHandle(second, &secondIndex) &&
           firstIndex.dwVolumeSerialNumber == secondIndex.dwVolumeSerialNumber &&
           firstIndex.nFileIndexHigh == secondIndex.nFileIndexHigh &&
           firstIndex.nFileIndexLow == secondIndex.nFileIndexLow;
}

bool LogFileOpener::HasOneName(HANDLE file) const {
    // The narrow query, not GetFileInformationByHandle, which costs a round trip more under Wine.
    FILE_STANDARD_INFO standard = {};
    if (!calls.getFileInformation(file, FileStandardInfo, &standard, sizeof(standard))) return false;
    // A second name is a hard link that someone else may have made to a file of theirs: a cut
    // would destroy it.
    return !standard.Directory && standard.NumberOfLinks == 1;
}

}  // namespace UtilsLib
