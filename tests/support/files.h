#pragma once

#include <windows.h>

#include <string>
#include <vector>

// A folder of its own under %TEMP%, removed with everything in it when dropped.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return path; }
    std::string File(const std::string& name) const { return path + "\\" + name; }

private:
    std::string path;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
LONGLONG FileSize(const std::string& path);
// Reads length bytes at offset.
std::string ReadFileRange(const std::string& path, LONGLONG offset, DWORD length);
// A file of size bytes that holds zeros, cheaply, except for tail at its very end.
void MakeSparseFile(const std::string& path, LONGLONG size, const std::string& tail);
// The lines of text, split at "\r\n"; a last line without one is returned too.
std::vector<std::string> SplitLines(const std::string& text);
// Text in this program's code page as UTF-16.
std::wstring Widen(const std::string& text);
// The same for a file named in UTF-16, for names outside this program's code page.
std::string ReadWholeFile(const std::wstring& path);
// This test program's own path.
std::string ModulePath();
// Makes a folder in `parent` whose path is exactly `units` UTF-16 units long (at least 2 more than
// the parent's), of parts that any file system takes, and answers its path.
std::wstring MakeFolderOfLength(const std::wstring& parent, size_t units);
