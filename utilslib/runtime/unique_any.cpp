/*
 * Defines the function that UniqueHandle calls by default to release its handle.
 */
#include "utilslib/runtime/unique_any.h"

#include <windows.h>

namespace UtilsLib {

// CloseHandle's result is dropped, so a failed close goes unreported.
void CloseKernelHandle(void* handle) { ::CloseHandle(handle); }

}  // namespace UtilsLib
