#include "tests/support/files.h"

#include <winioctl.h>

#include <gtest/gtest.h>

namespace {

// Removes a folder and everything in it, whatever the names and the length of the paths.
void RemoveTree(const std::wstring& folder) {
    // Works depth first, because RemoveDirectoryW removes only an empty folder. Files lose their
    // attributes before deletion, since a read-only file cannot be deleted.
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // These two entries name the folder itself and its parent; following them would
            // recurse without end or leave the tree.
            if (name == L"." || name == L"..") continue;
            const std::wstring child = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(folder.c_str());
}

HANDLE OpenForReading(const std::string& path) {
    // Sharing read, write and delete lets a test read a file that is still open for writing
    // elsewhere.
    return ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ScratchFolder::ScratchFolder() {
    char temp[MAX_PATH];
    ::GetTempPathA(MAX_PATH, temp);
    static LONG counter = 0;
    // GetTempPathA ends its answer with a backslash. The process id separates test programs
    // running at once and the counter separates folders within one: process 1234 gets
    // utilslib_test_1234_1, then utilslib_test_1234_2.
    path = std::string(temp) + "utilslib_test_" + std::to_string(::GetCurrentProcessId()) + "_" +
           std::to_string(::InterlockedIncrement(&counter));
    // Process ids are reused, so an earlier run that ended abruptly may have left a folder of this
    // name, and CreateDirectoryA would then fail.
    RemoveTree(L"\\\\?\\" + Widen(path));
    EXPECT_TRUE(::CreateDirectoryA(path.c_str(), nullptr)) << path;
}

ScratchFolder::~ScratchFolder() { RemoveTree(L"\\\\?\\" + Widen(path)); }

std::string ReadWholeFile(const std::string& path) { return ReadWholeFile(Widen(path)); }

std::string ReadFileRange(const std::string& path, LONGLONG offset, DWORD length) {
    HANDLE file = OpenForReading(path);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    LARGE_INTEGER position;
    position.QuadPart = offset;
    ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
    std::string content(length, '\0');
    DWORD read = 0;
    if (length > 0) ::ReadFile(file, &content[0], length, &read, nullptr);
    ::CloseHandle(file);
    // Cuts the string to what was read: 10 bytes asked for at offset 95 of a 100-byte file give 5,
    // and an offset past the end gives none.
    content.resize(read);
    return content;
}

void WriteWholeFile(const std::string& path, const std::string& content) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed ASSERT leaves only this function; the calling test runs on with the failure
    // recorded.
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << path;
    DWORD written = 0;
    ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    ::CloseHandle(file);
    ASSERT_EQ(content.size(), written);
}

// True for a folder as well, since only the attributes are asked for.
bool FileExists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

LONGLONG FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    // The high half is widened before the shift, which would otherwise be lost in 32 bits: high 1
    // and low 5 give 4294967301. A missing file has answered -1 above, which keeps it apart from
    // an empty one.
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void MakeSparseFile(const std::string& path, LONGLONG size, const std::string& tail) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << path;
    DWORD ignored = 0;
    ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER position;
    // The file is marked sparse before it grows, so the skipped range takes up no disk space. With
    // size 1000 and a tail of 10 bytes, writing starts at 990; the tail must not be longer than
    // size.
    position.QuadPart = size - static_cast<LONGLONG>(tail.size());
    ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
    DWORD written = 0;
    if (!tail.empty()) ::WriteFile(file, tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr);
    // Needed for an empty tail, where nothing was written and only SetEndOfFile gives the file its
    // length.
    position.QuadPart = size;
    ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
    ::SetEndOfFile(file);
    ::CloseHandle(file);
    ASSERT_EQ(size, FileSize(path));
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    // Text that ends in "\r\n" adds no empty last line: "a\r\n" gives one line, "a\r\nb" gives
    // two, and "\r\n\r\n" gives two empty ones.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string ModulePath() {
    char buffer[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameA(nullptr, buffer, sizeof(buffer));
    return std::string(buffer, length);
}

std::wstring MakeFolderOfLength(const std::wstring& parent, size_t units) {
    // File systems take names of up to 255 units.
    const size_t kPartUnits = 150;
    std::wstring folder = parent;
    while (folder.size() < units) {
        const size_t left = units - folder.size() - 1;  // after the part's backslash
        // Leaves the next part at least one unit.
        size_t part = left;
        // With 301 units left, this part takes 150 and the next pass has 301 - 150 - 1 = 150. With
        // 151 left, a part of 150 would leave room for a backslash and no name, so it takes 148
        // and the next part gets 2.
        if (left > kPartUnits) part = left - kPartUnits >= 2 ? kPartUnits : kPartUnits - 2;
        folder += L"\\" + std::wstring(part, L'd');
        const std::wstring longForm = L"\\\\?\\" + folder;
        // An existing folder is accepted, so repeated calls under the same parent can share their
        // leading parts.
        EXPECT_TRUE(::CreateDirectoryW(longForm.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
            << "cannot make a folder of " << folder.size() << " units: " << ::GetLastError();
    }
    return folder;
}

std::wstring Widen(const std::string& text) {
    // MultiByteToWideChar rejects a length of 0, so empty text is answered here.
    if (text.empty()) return std::wstring();
    // The first call only measures. The length is passed explicitly, so no terminating null is
    // counted or stored.
    const int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

std::string ReadWholeFile(const std::wstring& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    LARGE_INTEGER size = {};
    ::GetFileSizeEx(file, &size);
    std::string content(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!content.empty()) ::ReadFile(file, &content[0], static_cast<DWORD>(content.size()), &read, nullptr);
    ::CloseHandle(file);
    // The size was taken before the read, so if the file shrank in between, the unread zeros are
    // dropped here.
    content.resize(read);
    return content;
}
