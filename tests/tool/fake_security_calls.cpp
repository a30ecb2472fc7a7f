/*
 * Puts recording functions in place of the system calls that a grant makes: each notes what it was
 * given, and those with a result return what the test chose. Plain function pointers carry no
 * context, so the fakes find their record through FakeSecurity::current, which must point to a
 * live object before the table from Calls is used. The memory handed out comes from LocalAlloc,
 * and FakeLocalFree recognises each block by its pointer before really freeing it.
 */
#include "tests/tool/fake_security_calls.h"

#include <sddl.h>

FakeSecurity* FakeSecurity::current = nullptr;

namespace {

// A descriptor-sized block holding a real, empty ACL, as the system would hand out.
void* NewDescriptor(PACL* daclInside) {
    BYTE* block = static_cast<BYTE*>(::LocalAlloc(LPTR, 256));
    // The ACL takes bytes 64 to 191 of the 256, so it lives and dies with the block and must not
    // be freed by itself.
    PACL dacl = reinterpret_cast<PACL>(block + 64);
    ::InitializeAcl(dacl, 128, ACL_REVISION);
    *daclInside = dacl;
    return block;
}

// What the marker file in the folder holds, as this thread sees it now; "" for none.
std::string MarkerIn(const FakeSecurity& fake, const std::string& folder) {
    std::string content;
    const std::string path = folder + "\\" + fake.markerFile;
    // Opening by path leaves it to the calling thread's redirector which folder is reached, and
    // that is what the marker reveals.
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        char buffer[64];
        DWORD read = 0;
        if (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr)) content.assign(buffer, read);
        ::CloseHandle(file);
    }
    return content;
}

// What the marker file in the folder of the grant holds, as this thread sees it now.
void ReadMarker(FakeSecurity& fake) {
    // Looks in getPath for every call, since the merge is given no path; a get must therefore have
    // come first.
    if (!fake.markerFile.empty()) fake.markersSeen.push_back(MarkerIn(fake, fake.getPath));
}

void FakeLoadSecurityProvider() {
    FakeSecurity& fake = *FakeSecurity::current;
    // A load leaves no entry in calls, so its only trace is here.
    if (!fake.markerFile.empty()) fake.markersSeenAtLoad.push_back(MarkerIn(fake, fake.markerFolder));
}

DWORD WINAPI FakeGetNamedSecurityInfo(LPCSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
    FakeSecurity& fake = *FakeSecurity::current;
    fake.calls.push_back("get");
    // Has to be stored before ReadMarker, which builds its path from it.
    fake.getPath = name;
    ReadMarker(fake);
    fake.getObjectType = type;
    fake.getInformation = information;
    fake.getAskedOnlyForTheDacl = owner == nullptr && group == nullptr && sacl == nullptr && dacl != nullptr;
    ::SetLastError(fake.lastErrorToLeave);
    // Fails before anything is allocated, so the caller has nothing to free.
    if (fake.getResult != ERROR_SUCCESS) return fake.getResult;
    // Handed out even when nullDacl is set, so the caller still has a descriptor to free.
    fake.descriptorHandedOut = NewDescriptor(&fake.daclInDescriptor);
    *descriptor = fake.descriptorHandedOut;
    *dacl = fake.nullDacl ? nullptr : fake.daclInDescriptor;
    return ERROR_SUCCESS;
}

DWORD WINAPI FakeSetEntriesInAcl(ULONG count, PEXPLICIT_ACCESS_A entries, PACL oldDacl, PACL* newDacl) {
    FakeSecurity& fake = *FakeSecurity::current;
    fake.calls.push_back("setEntries");
    ReadMarker(fake);
    fake.entryCount = count;
    // A shallow copy: its trustee pointer still leads to the caller's memory, so the text is
    // copied into trusteeText while the call lasts.
    fake.entry = entries[0];
    fake.oldDaclSeen = oldDacl;
    // In this form ptstrName holds a pointer to a binary SID, not to text.
    if (entries[0].Trustee.TrusteeForm == TRUSTEE_IS_SID) {
        LPSTR text = nullptr;
        if (::ConvertSidToStringSidA(static_cast<PSID>(entries[0].Trustee.ptstrName), &text)) {
            fake.trusteeText = text;
            ::LocalFree(text);
        }
    } else {
        fake.trusteeText = entries[0].Trustee.ptstrName;
    }
    ::SetLastError(fake.lastErrorToLeave);
    if (fake.setEntriesResult != ERROR_SUCCESS) return fake.setEntriesResult;
    // A block of its own, unlike the DACL inside the descriptor, so it needs a separate free.
    fake.newDaclHandedOut = static_cast<PACL>(::LocalAlloc(LPTR, 64));
    ::InitializeAcl(fake.newDaclHandedOut, 64, ACL_REVISION);
    *newDacl = fake.newDaclHandedOut;
    return ERROR_SUCCESS;
}

DWORD WINAPI FakeSetNamedSecurityInfo(LPSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID owner,
                                      PSID group, PACL dacl, PACL sacl) {
    FakeSecurity& fake = *FakeSecurity::current;
    fake.calls.push_back("setNamed");
    ReadMarker(fake);
    fake.setPath = name;
    fake.setObjectType = type;
    fake.setInformation = information;
    fake.setOnlyTheDacl = owner == nullptr && group == nullptr && sacl == nullptr;
    // Good only for comparing: a test looks at it after the grant has freed the block.
    fake.newDaclSeen = dacl;
    ::SetLastError(fake.lastErrorToLeave);
    return fake.setNamedResult;
}

HLOCAL WINAPI FakeLocalFree(HLOCAL memory) {
    FakeSecurity& fake = *FakeSecurity::current;
    if (memory == fake.descriptorHandedOut) fake.calls.push_back("free descriptor");
    else if (memory == fake.newDaclHandedOut) fake.calls.push_back("free new dacl");
    else fake.calls.push_back("free something else");
    return ::LocalFree(memory);
}

}  // namespace

SecurityCalls FakeSecurity::Calls() {
    // Filled by position, so the order must follow the members of SecurityCalls.
    return {&FakeLoadSecurityProvider, &FakeGetNamedSecurityInfo, &FakeSetEntriesInAcl, &FakeSetNamedSecurityInfo,
            &FakeLocalFree};
}
