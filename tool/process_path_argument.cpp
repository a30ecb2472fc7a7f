#include "tool/process_path_argument.h"

#include <exception>

#include "tool/command_line.h"
#include "tool/failure_log.h"
#include "utilslib/logging/logger.h"

namespace {

const char kLocalSystemSid[] = "S-1-5-18";
const DWORD kFullAccess = FILE_ALL_ACCESS;  // 0x1F01FF
const int kGrantCategory = 1;
const int kGrantLevel = 4;

void LogFailedGrant(DWORD result) {
    // The first failure builds the logger, and starts its writer when the switches let the
    // records through: records turned away leave no log behind.
    if (UtilsLib::Logger::Instance()->WouldLog(kGrantCategory, kGrantLevel)) StartFailureLog();
    UtilsLib::Logger::Instance()->Log(kGrantCategory, kGrantLevel,
                                      "GrantDirectoryAccessToLocalSystem Failed with error code %d",
                                      static_cast<int>(result));
    UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
    // Read here, after the first record, not straight after the grant.
    const DWORD lastError = ::GetLastError();
    logger->Log(kGrantCategory, kGrantLevel, "GetLastError after call to GrantDirectoryAccessToLocalSystem is %d",
                static_cast<int>(lastError));
}

}  // namespace

void ProcessPathArgument(const std::string& path, const SecurityCalls& calls) {
    const DWORD result = GrantDirectoryAccessToLocalSystem(path, SE_FILE_OBJECT, kLocalSystemSid, TRUSTEE_IS_SID,
                                                           kFullAccess, GRANT_ACCESS, CONTAINER_INHERIT_ACE, calls);
    if (result == ERROR_SUCCESS) return;
    LogFailedGrant(result);
}

void ProcessPathArguments(int argc, char* argv[], const SecurityCalls& calls, const wchar_t* commandLine) {
    // A line the code page holds whole was converted exactly, and so was every argument of it.
    const bool compareWithWide = ::GetACP() != CP_UTF8 && !HeldExactly(commandLine);
    WideArgumentReader wide(commandLine);
    for (int i = 1; i < argc; ++i) {
        try {
            if (compareWithWide && !(wide.NextArgument() && ArgumentIsExactly(wide, argv[i]))) {
                LogFailedGrant(ERROR_INVALID_NAME);  // a best-fit look-alike would name another folder
                continue;
            }
            ProcessPathArgument(std::string(argv[i]), calls);
        } catch (const std::exception&) {
            // Memory ran out while a failure was being logged. That must neither end the run
            // nor reach the console; the next argument is handled all the same.
        }
    }
    StopFailureLog();
}
