#include "tool/grant_access.h"

#include <sddl.h>

using UtilsLib::UniqueLocalMemory;

const SecurityCalls& SystemSecurityCalls() {
    static const SecurityCalls calls = {&::GetNamedSecurityInfoA, &::SetEntriesInAclA, &::SetNamedSecurityInfoA,
                                        &::LocalFree};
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

    PACL oldDacl = nullptr;  // points into the descriptor: never freed on its own
    PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
    DWORD result = calls.getNamedSecurityInfo(path.c_str(), objectType, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                              &oldDacl, nullptr, &rawDescriptor);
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

    return calls.setNamedSecurityInfo(const_cast<LPSTR>(path.c_str()), objectType, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, newDacl.Get(), nullptr);
}
