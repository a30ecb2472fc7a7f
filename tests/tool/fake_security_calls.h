#pragma once

#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "tool/grant_access.h"

// Stands in for the security calls: records what reaches each of them, hands out real
// LocalAlloc memory and answers what the test sets.
struct FakeSecurity {
    DWORD getResult = ERROR_SUCCESS;
    bool nullDacl = false;
    DWORD setEntriesResult = ERROR_SUCCESS;
    DWORD setNamedResult = ERROR_SUCCESS;
    DWORD lastErrorToLeave = 0;  // set by every call, to see where the last-error code is read

    std::vector<std::string> calls;  // "get", "setEntries", "setNamed", "free descriptor", "free new dacl"

    std::string getPath;
    SE_OBJECT_TYPE getObjectType = SE_UNKNOWN_OBJECT_TYPE;
    SECURITY_INFORMATION getInformation = 0;
    bool getAskedOnlyForTheDacl = false;

    ULONG entryCount = 0;
    EXPLICIT_ACCESS_A entry = {};
    std::string trusteeText;  // the trustee's SID as a string, or its name
    PACL oldDaclSeen = nullptr;

    std::string setPath;
    SE_OBJECT_TYPE setObjectType = SE_UNKNOWN_OBJECT_TYPE;
    SECURITY_INFORMATION setInformation = 0;
    bool setOnlyTheDacl = false;
    PACL newDaclSeen = nullptr;

    void* descriptorHandedOut = nullptr;
    PACL daclInDescriptor = nullptr;
    PACL newDaclHandedOut = nullptr;

    static FakeSecurity* current;
    static SecurityCalls Calls();
};
