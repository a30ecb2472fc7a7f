// Opens a log and cuts it in place, ending its own process (exit code 3) at the given step of
// the cut: 0 kept bytes read, 1 marker written, 2 kept bytes written, 3 file ended. Exits with 2
// when it cannot open the log or take its turn, 4 when the cut could not begin.
//   log_cut_child <log path> <step>

#include <windows.h>

#include <cstdlib>

#include "tests/support/logger_test_access.h"

namespace {

int stopAtStep = -1;

void EndProcessAtStep(UtilsLib::LogFileTestAccess::CutStep step) {
    if (static_cast<int>(step) == stopAtStep) ::TerminateProcess(::GetCurrentProcess(), 3);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) return 2;
    stopAtStep = std::atoi(argv[2]);
    UtilsLib::LogFile file;
    file.SetPath(argv[1]);
    if (file.Open() != UtilsLib::LogFile::OpenResult::kOpened) return 2;
    UtilsLib::LogFileTestAccess::SetAfterCutStep(file, &EndProcessAtStep);
    if (!file.TakeTurn()) return 2;
    if (file.MakeRoom(100, true) == UtilsLib::LogFile::Room::kRunNotWritten) return 4;
    return 0;
}
