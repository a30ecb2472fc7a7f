#include "utilslib/logging/log_file_calls.h"

namespace UtilsLib {

const LogFileCalls& SystemLogFileCalls() {
    // Built on first use and never destroyed (nothing to destroy): a writer may read it at any
    // time of the process's end.
    static const LogFileCalls calls = {&::CreateFileA,      &::ReadFile,      &::WriteFile,
                                       &::FlushFileBuffers, &::SetEndOfFile,  &::GetFileInformationByHandleEx,
                                       &::LockFileEx,       &::GetTickCount64};
    return calls;
}

}  // namespace UtilsLib
