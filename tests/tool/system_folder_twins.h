#pragma once

#include <string>

// A folder of one new name in %windir%\System32 (the real one, also from a 32-bit program),
// in %windir%\SysWOW64, or in both, each holding a file "marker.txt" that says which it is
// ("System32", "SysWOW64"); removed when dropped. On 64-bit Windows a 32-bit program that names
// System32 reaches SysWOW64 unless the redirector is off: the markers tell which it reached.
class SystemFolderTwins {
public:
    enum Where { kInSystem32 = 1, kInSysWow64 = 2, kInBoth = 3 };
    static const char kMarkerFile[];

    explicit SystemFolderTwins(Where where);
    ~SystemFolderTwins();
    SystemFolderTwins(const SystemFolderTwins&) = delete;
    SystemFolderTwins& operator=(const SystemFolderTwins&) = delete;

    // %windir%\System32\<name>, as an administrator names it.
    const std::string& InSystem32() const { return system32Path; }
    // %windir%\SysWOW64\<name>.
    const std::string& InSysWow64() const { return sysWow64Path; }

    // Whether this Windows has a SysWOW64 (64-bit Windows, or a Wine prefix that runs both).
    static bool SystemHasSysWow64();
    // Whether this program runs under WOW64, where the redirector is on by default.
    static bool ThisProgramIsRedirected();
    // The marker of a folder as this thread sees it now: "System32", "SysWOW64" or "" for none.
    static std::string MarkerSeenAt(const std::string& folder);

private:
    std::string system32Path;
    std::string sysWow64Path;
    std::string realSystem32Path;  // the same folder by a name that no redirector changes
};
