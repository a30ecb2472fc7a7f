// grant_system_access: for each directory named on the command line, merges into its DACL an
// entry that gives the local system account full access, inherited by sub-directories.
// Prints nothing and always exits 0; a failed grant is reported only to the process log.

#include <exception>
#include <string>

#include "tool/failure_log.h"
#include "tool/process_path_argument.h"

int main(int argc, char* argv[], char* /*environment*/[]) {
    if (argc < 2) return 0;

    for (int i = 1; i < argc; ++i) {
        try {
            ProcessPathArgument(std::string(argv[i]));
        } catch (const std::exception&) {
            // Memory ran out while a failure was being logged. That must neither end the run
            // nor reach the console; the next argument is handled all the same.
        }
    }

    StopFailureLog();
    return 0;
}
