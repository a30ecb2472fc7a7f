#include "tool/grant_access.h"

#include <sddl.h>

#include <cwchar>

#include "tool/file_system_redirection.h"

using UtilsLib::UniqueLocalMemory;

namespace {

// advapi32 hands the security of named objects to its provider, ntmarta.dll, which it loads on
// its first such call. That call runs with the redirector off, where the loader would open the
// 64-bit DLL of the same name and fail: load the provider before, from the system folder, as the
// redirector shows it to this process. Kept for the process's life; where there is none, the
// calls need none.
void LoadSecurityProvider() {
    const wchar_t kProvider[] = L"\\ntmarta.dll";
    wchar_t path[MAX_PATH + sizeof(kProvider) / sizeof(kProvider[0])];
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    std::wcscpy(path + length, kProvider);
    const DWORD lastError = ::GetLastError();
    ::LoadLibraryW(path);
    ::SetLastError(lastError);
}

void LoadSecurityProviderOnce() {
    static const bool tried = (LoadSecurityProvider(), true);
    (void)tried;
}

}  // namespace

const SecurityCalls& SystemSecurityCalls() {
    static const SecurityCalls calls = {&LoadSecurityProviderOnce, &::GetNamedSecurityInfoA, &::SetEntriesInAclA,
                                        &::SetNamedSecurityInfoA, &::LocalFree};
    return calls;
}

DWORD GrantDirectoryAccessToLocalSystem(const std::string& path, SE_OBJECT_TYPE objectType,
                                        const std::string& trusteeName, TRUSTEE_FORM trusteeForm,
                                        DWORD accessPermissions, ACCESS_MODE accessMode, DWORD inheritance,
                                        const SecurityCalls& calls) {
    if (path.empty() || trusteeName.empty()) return ERROR_INVALID_PARAMETER;
    if (trusteeForm != TRUSTEE_IS_NAME && trusteeForm != TRUSTEE_IS_SID) return ERROR_INVALID_PARAMETER;

    // Declared before the descriptor, so that the descriptor is released first.
    UniqueLocalMemory<ACL> newDacl(nullptr, calls.localFree);

    // The two calls that name the object reach the one named, also System32 from a 32-bit process
    // on 64-bit Windows; the merge in between names no file and keeps the redirector.
    calls.loadSecurityProvider();

    PACL oldDacl = nullptr;  // points into the descriptor: never freed on its own
    PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
    DWORD result = ERROR_SUCCESS;
    {
        FileSystemRedirectionOff asNamed;
        result = calls.getNamedSecurityInfo(path.c_str(), objectType, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                            &oldDacl, nullptr, &rawDescriptor);
    }
    UniqueLocalMemory<void> descriptor(rawDescriptor, calls.localFree);
    if (result != ERROR_SUCCESS) return result;

    // A NULL DACL grants everyone full access already. Merging into it would build an ACL with
    // our entry alone and shut every other account out.
    if (oldDacl == nullptr) return ERROR_SUCCESS;

    UniqueLocalMemory<void> sid;
    if (trusteeForm == TRUSTEE_IS_SID) {
        PSID rawSid = nullptr;
        if (!::ConvertStringSidToSidA(trusteeName.c_str(), &rawSid)) return ::GetLastError();
        sid.Reset(rawSid);
    }

    EXPLICIT_ACCESS_A access;
    ::ZeroMemory(&access, sizeof(access));
    access.grfAccessPermissions = accessPermissions;
    access.grfAccessMode = accessMode;
    access.grfInheritance = inheritance;
    access.Trustee.TrusteeForm = trusteeForm;
    // For a name the call only reads the text; the ANSI prototype just lacks the const.
    access.Trustee.ptstrName = trusteeForm == TRUSTEE_IS_SID ? static_cast<LPSTR>(sid.Get())
                                                             : const_cast<LPSTR>(trusteeName.c_str());

    PACL rawNewDacl = nullptr;
    result = calls.setEntriesInAcl(1, &access, oldDacl, &rawNewDacl);
    newDacl.Reset(rawNewDacl);
    if (result != ERROR_SUCCESS) return result;

    FileSystemRedirectionOff asNamed;
    return calls.setNamedSecurityInfo(const_cast<LPSTR>(path.c_str()), objectType, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, newDacl.Get(), nullptr);
}
