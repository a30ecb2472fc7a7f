// grant_system_access: for each directory named on the command line, merges into its DACL an
// entry that gives the local system account full access, inherited by sub-directories.
// Prints nothing and always exits 0; a failed grant is reported only to the process log.

#include <windows.h>

#include "tool/process_path_argument.h"

int main(int argc, char* argv[], char* /*environment*/[]) {
    if (argc < 2) return 0;
    // The wide command line tells which narrow arguments the code page held exactly.
    ProcessPathArguments(argc, argv, SystemSecurityCalls(), ::GetCommandLineW());
    return 0;
}
