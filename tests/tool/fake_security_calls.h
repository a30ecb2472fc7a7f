#pragma once

#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "tool/grant_access.h"

// Stands in for the security calls: records what reaches each of them, hands out real
// LocalAlloc memory and returns what the test sets.
struct FakeSecurity {
    DWORD getResult = ERROR_SUCCESS;
    bool nullDacl = false;
    DWORD setEntriesResult = ERROR_SUCCESS;
    DWORD setNamedResult = ERROR_SUCCESS;
    DWORD lastErrorToLeave = 0;  // set by every call, to see where the last-error code is read

    std::vector<std::string> calls;  // "get", "setEntries", "setNamed", "free descriptor", "free new dacl"

    // Which folder a call reached, where two folders answer to one name (System32 and its SysWOW64
    // twin): when set, "get", "setEntries" and "setNamed" each read this file in the folder named
    // to the grant, as the calling thread sees it during the call, and add what it holds (empty
    // when there is none) to markersSeen.
    std::string markerFile;
    std::vector<std::string> markersSeen;
    // The same for the load of the security provider, which names no folder: when markerFile is
    // set, each load reads it in markerFolder and adds what it holds to markersSeenAtLoad.
    std::string markerFolder;
    std::vector<std::string> markersSeenAtLoad;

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
