#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/record_pattern.h"
#include "tests/support/files.h"
#include "tests/support/registry_fixture.h"

namespace {

// Long enough for a slow machine and for the exit's own limit on its wait for workers (10 s);
// a child still running then has hung.
const DWORD kChildTimeoutMs = 60000;

// Each child ends in its own way with workers running; 7 is its own exit code.
class WorkerExitTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SetDword("orvosvc_logging", 1);
    }

    // Runs a child beside this program and expects it to end by itself with its own code.
    void ExpectEndsWithItsOwnCode(const std::string& program, const std::vector<std::string>& arguments) {
        const std::optional<DWORD> exitCode = RunProcessWithin(SiblingProgram(program), arguments, kChildTimeoutMs);
        ASSERT_TRUE(exitCode.has_value()) << program << " hung and was ended after " << kChildTimeoutMs << " ms";
        EXPECT_EQ(7u, *exitCode) << program << " ended with another code: its source's head says what each means";
    }

    ScratchFolder folder;
};

TEST_F(WorkerExitTest, AProcessEndsWithItsOwnCodeWhateverItsWorkersDoDuringTheExit) {
    const struct {
        const char* name;
        const char* mode;
        const char* markerLeft;  // a file the child's stopped worker leaves in the folder, if any
    } kCases[] = {
        {"owners stop and delete their workers while the exit stops them, each after its body ended", "owners",
         nullptr},
        {"a supervisor restarts its child from its body", "supervisor", nullptr},
        {"a body calls exit(): it is not waited for, the other worker is", "exit-from-worker", "stopped"},
        {"a body needs the exit lock after the stop was asked for: the exit waits a bounded time", "static-at-exit",
         nullptr},
        {"the same body in a static worker: its destructor's stop after the exit gave up is bounded too",
         "static-worker-at-exit", nullptr},
        {"a static worker another thread's stop claimed before the exit: its destructor's stop ends too",
         "claimed-static-worker", nullptr},
        {"a listener asks for the logger while the first use builds it", "first-use-in-listener", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchFolder childFolder;
        ExpectEndsWithItsOwnCode("worker_exit_child.exe", {c.mode, childFolder.Path()});
        if (c.markerLeft != nullptr) {
            EXPECT_TRUE(FileExists(childFolder.File(c.markerLeft))) << "the exit did not wait for the other worker";
        }
    }
}

TEST_F(WorkerExitTest, AWorkerStartedBeforeTheLibrarysInitialisersFindsTheTimeServiceAndSoDoesTheLastExitWork) {
    ExpectEndsWithItsOwnCode("early_worker_child.exe", {});
}

TEST_F(WorkerExitTest, TheLibraryInADllNeverHoldsUpAnUnloadOrTheExit) {
    std::vector<std::string> allRecords;
    for (int i = 0; i < 10; ++i) allRecords.push_back("dll record " + std::to_string(i));
    const struct {
        const char* name;
        const char* mode;
        bool recordsWritten;  // whether the records are sure to be in the log
    } kCases[] = {
        {"process exit with the DLL's workers running", "exit", true},
        {"ExitProcess with the DLL's workers running", "exit-process", true},
        {"FreeLibrary after the workers were stopped", "free-after-stop", true},
        {"FreeLibrary with the workers running: they keep the DLL loaded", "free-after-start", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string logPath = folder.File(std::string(c.mode) + ".log");
        ExpectEndsWithItsOwnCode("dll_host_child.exe", {c.mode, logPath});
        if (c.recordsWritten) {
            EXPECT_EQ(allRecords, Messages(ReadWholeFile(logPath)));
        }
    }
}

}  // namespace
