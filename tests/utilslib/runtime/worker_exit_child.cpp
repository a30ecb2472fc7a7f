// A program that ends while worker threads run, in one of several ways. Each way exits with 7
// when the process ends as it should; any other code names what went wrong.
//   worker_exit_child owners <folder>             owner threads stop and delete their workers
//                                                 while main returns
//   worker_exit_child supervisor <folder>         main returns while a worker restarts another
//                                                 from its body
//   worker_exit_child exit-from-worker <folder>   a body calls exit(7); another worker, stopped by
//                                                 that exit, leaves "stopped" in the folder
//   worker_exit_child static-at-exit <folder>     main returns; asked to stop, a body makes a new
//                                                 function-local static with a destructor
//   worker_exit_child static-worker-at-exit <folder>
//                                                 the same body in a worker of static storage,
//                                                 whose destructor stops it once more after the
//                                                 exit gave up on it
//   worker_exit_child claimed-static-worker <folder>
//                                                 another thread's stop claims a static worker
//                                                 whose body never ends, before the exit begins;
//                                                 its destructor stops it again after the exit gave
//                                                 up on it
//   worker_exit_child first-use-in-listener <folder>
//                                                 a change listener on another thread asks for
//                                                 the logger while main's first use builds it

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "utilslib/logging/logger.h"
#include "utilslib/runtime/thread.h"
#include "utilslib/settings/live_reg_settings.h"

namespace {

// A worker whose body is given to it.
class BodyWorker final : public UtilsLib::Thread {
public:
    explicit BodyWorker(std::function<void(BodyWorker&)> workerBody)
        : Thread("BodyWorker"), body(std::move(workerBody)) {}
    ~BodyWorker() { Stop(); }

    bool StopRequested() const { return stopRequested; }

protected:
    void Run() override { body(*this); }

private:
    std::function<void(BodyWorker&)> body;
};

void UntilStopped(BodyWorker& self) {
    while (!self.StopRequested()) ::Sleep(1);
}

HANDLE ManualEvent() { return ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// Many owners stop and delete their workers at the moment the exit stops them too. Each checks
// that its worker's body has finished when Stop() returns, and ends the process with 6 when not:
// deleting it then would pull the body's object from under it.
int OwnersStopDuringExit() {
    const int kWorkers = 16;
    HANDLE go = ManualEvent();
    for (int i = 0; i < kWorkers; ++i) {
        // The bodies end at different times after the flag, so that stops overlap in every way.
        const DWORD lingerMs = static_cast<DWORD>(i % 4) * 5;
        std::atomic<bool>* finished = new std::atomic<bool>(false);  // outlives the worker
        BodyWorker* worker = new BodyWorker([lingerMs, finished](BodyWorker& self) {
            UntilStopped(self);
            ::Sleep(lingerMs);
            *finished = true;
        });
        if (!worker->Start()) return 2;
        struct Owner {
            HANDLE go;
            BodyWorker* worker;
            std::atomic<bool>* finished;
            static DWORD WINAPI Run(LPVOID parameter) {
                Owner* owner = static_cast<Owner*>(parameter);
                ::WaitForSingleObject(owner->go, INFINITE);
                owner->worker->Stop();
                if (!*owner->finished) ::ExitProcess(6);
                delete owner->worker;
                delete owner;
                return 0;
            }
        };
        HANDLE thread = ::CreateThread(nullptr, 0, &Owner::Run, new Owner{go, worker, finished}, 0, nullptr);
        if (thread == nullptr) return 2;
        ::CloseHandle(thread);
    }
    ::SetEvent(go);
    return 7;
}

// A supervisor restarts its child over and over from its body.
int SupervisorAtExit() {
    BodyWorker* child = new BodyWorker(&UntilStopped);
    HANDLE restarted = ManualEvent();
    BodyWorker* supervisor = new BodyWorker([child, restarted](BodyWorker& self) {
        int restarts = 0;
        while (!self.StopRequested()) {
            child->Stop();
            (void)child->Start();  // false once the exit has begun
            if (++restarts == 3) ::SetEvent(restarted);
        }
        child->Stop();
    });
    if (!supervisor->Start()) return 2;
    if (::WaitForSingleObject(restarted, 30000) != WAIT_OBJECT_0) return 3;
    return 7;
}

// One body ends the process; the exit still stops the other worker, and waits for it.
int ExitFromWorker(const std::string& folder) {
    const std::string marker = folder + "\\stopped";
    BodyWorker* witness = new BodyWorker([marker](BodyWorker& self) {
        UntilStopped(self);
        HANDLE file = ::CreateFileA(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    });
    if (!witness->Start()) return 2;
    BodyWorker* exiter = new BodyWorker([](BodyWorker&) { std::exit(7); });
    if (!exiter->Start()) return 2;
    ::Sleep(INFINITE);  // the exit ends this thread with the process
    return 3;
}

void MakeLateStatic() {
    // Its destructor is registered for the exit on first use, which takes the C runtime's exit
    // lock: held by the exiting thread for as long as the exit work runs.
    static const std::string late(64, 'x');
    (void)late;
}

int StaticAtExit() {
    BodyWorker* worker = new BodyWorker([](BodyWorker& self) {
        UntilStopped(self);
        MakeLateStatic();
    });
    if (!worker->Start()) return 2;
    return 7;
}

int StaticWorkerAtExit() {
    // Built before its first start, so that its destructor runs after the stop at exit.
    static BodyWorker worker([](BodyWorker& self) {
        UntilStopped(self);
        MakeLateStatic();
    });
    if (!worker.Start()) return 2;
    return 7;
}

// A static worker whose body never ends: another thread stops it before the exit begins, and
// waits for it for ever; the exit gives up on it after its bound, and so must the stop that its
// destructor runs after that, although the other thread still holds its claim.
int ClaimedStaticWorker() {
    static HANDLE stopSeen = ManualEvent();
    static BodyWorker worker([](BodyWorker& self) {
        UntilStopped(self);
        ::SetEvent(stopSeen);
        ::Sleep(INFINITE);
    });
    if (!worker.Start()) return 2;
    struct Stopper {
        static DWORD WINAPI Run(LPVOID) {
            worker.Stop();  // raises the flag, claims the worker and waits for it
            return 0;
        }
    };
    HANDLE thread = ::CreateThread(nullptr, 0, &Stopper::Run, nullptr, 0, nullptr);
    if (thread == nullptr) return 2;
    // The flag is raised with the claim, under the lock the exit takes first.
    if (::WaitForSingleObject(stopSeen, 30000) != WAIT_OBJECT_0) return 3;
    return 7;
}

// Stores a REG_DWORD under the settings key, in the view this program reads.
bool StoreSetting(const char* name, DWORD value) {
    HKEY key = nullptr;
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tavrin\\Ostrel", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                          nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const bool stored = ::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                         sizeof(value)) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return stored;
}

// A listener, called with the settings lock held on another thread, asks for the logger while
// main's first use builds it; main's construction refreshes the settings and so needs that lock.
int FirstUseInListener() {
    const char kWatched[] = "orvosvc_drivetest_rebase";
    UtilsLib::LiveRegSettings* settings = UtilsLib::LiveRegSettings::Instance();
    HANDLE inListener = ManualEvent();
    UtilsLib::Logger* seenByListener = nullptr;
    const bool added = settings->AddChangeListener(kWatched, [&](const std::string&) {
        ::SetEvent(inListener);
        // Gives main's first use time to reach the settings lock: the order that deadlocked. The
        // outcome must not depend on it.
        ::Sleep(200);
        seenByListener = UtilsLib::Logger::Instance();
    });
    if (!added) return 2;
    DWORD value = 0;
    (void)UtilsLib::LiveRegSettings::GetValue(kWatched, value);  // 0 when absent
    if (!StoreSetting(kWatched, value + 1)) return 2;

    struct Refresher {
        UtilsLib::LiveRegSettings* settings;
        static DWORD WINAPI Run(LPVOID parameter) {
            try {
                static_cast<Refresher*>(parameter)->settings->Refresh();
            } catch (...) {
                // Dropped: a listener that threw left seenByListener null, which main reports (5).
            }
            return 0;
        }
    } refresher{settings};
    HANDLE thread = ::CreateThread(nullptr, 0, &Refresher::Run, &refresher, 0, nullptr);
    if (thread == nullptr) return 2;
    if (::WaitForSingleObject(inListener, 30000) != WAIT_OBJECT_0) return 3;
    UtilsLib::Logger* logger = UtilsLib::Logger::Instance();
    if (::WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) return 4;
    ::CloseHandle(thread);
    return logger == seenByListener ? 7 : 5;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    if (mode == "owners") return OwnersStopDuringExit();
    if (mode == "supervisor") return SupervisorAtExit();
    if (mode == "exit-from-worker") return ExitFromWorker(argv[2]);
    if (mode == "static-at-exit") return StaticAtExit();
    if (mode == "static-worker-at-exit") return StaticWorkerAtExit();
    if (mode == "claimed-static-worker") return ClaimedStaticWorker();
    if (mode == "first-use-in-listener") return FirstUseInListener();
    return 2;
}
