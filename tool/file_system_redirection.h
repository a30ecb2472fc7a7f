#pragma once

// WOW64's file-system redirector sends a 32-bit process's %windir%\System32\... to
// %windir%\SysWOW64\... on 64-bit Windows. A grant must change the folder the administrator
// named, so the calls that name it run with the redirector off, and nothing else does: the
// loader, the log and every other file call keep it.

// Switches the redirector off for the calling thread while it lives, and back to what it was when
// it ends. Does nothing where there is none: in a 64-bit process, on 32-bit Windows, and where
// kernel32 lacks the calls. Keeps the thread's last-error code as the calls inside its scope left
// it. Keep its scope to the calls that need it: a DLL loaded while it lives would be the 64-bit one.
class FileSystemRedirectionOff {
public:
    FileSystemRedirectionOff();
    ~FileSystemRedirectionOff();
    FileSystemRedirectionOff(const FileSystemRedirectionOff&) = delete;
    FileSystemRedirectionOff& operator=(const FileSystemRedirectionOff&) = delete;

private:
    void* previousState = nullptr;  // for the system only: handed back when switching it on again
    bool switchedOff = false;
};
