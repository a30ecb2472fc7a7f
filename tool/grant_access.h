#pragma once

#include <windows.h>
#include <aclapi.h>

#include <string>

#include "utilslib/runtime/system_resources.h"

// The security calls that a grant makes, in the order it makes them, and the release of what
// they hand out. SystemSecurityCalls() gives the system's own; tests pass stand-ins.
struct SecurityCalls {
    // Loads the DLLs the calls below need, before the redirector is switched off for them; the
    // system's one loads advapi32's security provider, once a process.
    void (*loadSecurityProvider)();
    decltype(&::GetNamedSecurityInfoA) getNamedSecurityInfo;
    decltype(&::SetEntriesInAclA) setEntriesInAcl;
    decltype(&::SetNamedSecurityInfoA) setNamedSecurityInfo;
    decltype(&::LocalFree) localFree;
};
const SecurityCalls& SystemSecurityCalls();

// Merges into the DACL of the object named by path one access-allowed entry for the trustee,
// with the given rights, mode and inheritance. trusteeForm is TRUSTEE_IS_NAME (trusteeName is
// an account name) or TRUSTEE_IS_SID (trusteeName is a SID string such as "S-1-5-18").
//
// Returns ERROR_SUCCESS once the new DACL is written, or when the object has a NULL DACL, which
// already grants everyone full access and is left as it is. Otherwise returns the code of the
// first call that failed: ERROR_INVALID_PARAMETER, without any call, for an empty path or
// trustee or another trustee form. The path goes to the system as it is: no wildcards are
// expanded and nothing checks that it names a directory.
//
// The two calls that name the object (reading and writing its DACL) run with WOW64's file-system
// redirection off for the calling thread, so that a 32-bit process on 64-bit Windows changes
// %windir%\System32\... itself, never its SysWOW64 twin; the provider's load before them, the merge
// and the release run with it on.
DWORD GrantDirectoryAccessToLocalSystem(const std::string& path, SE_OBJECT_TYPE objectType,
                                        const std::string& trusteeName, TRUSTEE_FORM trusteeForm,
                                        DWORD accessPermissions, ACCESS_MODE accessMode, DWORD inheritance,
                                        const SecurityCalls& calls = SystemSecurityCalls());
