#pragma once

#include <windows.h>

#include "utilslib/runtime/unique_any.h"

namespace UtilsLib {

// The library's owners of system resources other than kernel handles (UniqueHandle, in
// unique_any.h), for its own sources: they need <windows.h>, which the public headers keep out.

// An open registry key.
using UniqueRegistryKey = UniqueAny<HKEY, &::RegCloseKey, 0>;
// Memory the system handed out for LocalFree: a security descriptor, an ACL, a SID.
template <typename Pointee>
using UniqueLocalMemory = UniqueAny<Pointee*, &::LocalFree, 0>;

}  // namespace UtilsLib
