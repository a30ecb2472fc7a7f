// Loads worker_dll.dll, which holds a copy of the library of its own, starts its workers and
// then, by mode, exits or unloads it. Exits with 7 when the process ends as it should.
//   dll_host_child exit <log path>         returns from main with the DLL's workers running
//   dll_host_child exit-process <log path> calls ExitProcess(7) with the DLL's workers running
//   dll_host_child free-after-stop <log path>
//                                          stops the workers, unloads the DLL, returns
//   dll_host_child free-after-start <log path>
//                                          frees the DLL with its workers running, which keep
//                                          it loaded (4 if they do not), returns

#include <windows.h>

#include <string>

namespace {

using StartWorkersFunction = int (*)(const char*);
using StopWorkersFunction = void (*)();

// GetProcAddress returns a generic function pointer; the DLL's functions have these types.
template <typename Function>
Function Find(HMODULE dll, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    HMODULE dll = ::LoadLibraryA("worker_dll.dll");
    if (dll == nullptr) return 2;
    const auto startWorkers = Find<StartWorkersFunction>(dll, "StartWorkers");
    const auto stopWorkers = Find<StopWorkersFunction>(dll, "StopWorkers");
    if (startWorkers == nullptr || stopWorkers == nullptr) return 2;
    if (startWorkers(argv[2]) != 1) return 2;

    if (mode == "exit") return 7;
    if (mode == "exit-process") ::ExitProcess(7);
    if (mode == "free-after-stop") {
        stopWorkers();
        return ::FreeLibrary(dll) ? 7 : 3;
    }
    if (mode == "free-after-start") {
        if (!::FreeLibrary(dll)) return 3;
        // Its running workers hold it: unloading it under them would pull their code away.
        return ::GetModuleHandleA("worker_dll.dll") != nullptr ? 7 : 4;
    }
    return 2;
}
