#pragma once

#include <map>
#include <string>
#include <vector>

#include "utilslib/runtime/critical_section.h"

namespace UtilsLib {

template <typename T>
class NoDestructor;

// One worker thread's record: when it last showed that it was alive.
struct ThreadActivityEntry {
    unsigned long threadId;             // copy of the key
    std::string name;                   // empty; kept for a watchdog to label the thread
    bool flag;                          // false; nothing sets it
    unsigned long long lastActiveTick;  // GetTickCount64 at the latest Touch
};

// Process-wide table, keyed by thread id, of the ticks at which worker threads last touched
// it. Built on first use and never destroyed (NoDestructor); a worker that may touch it during
// a crash touches it first as it starts (the logger's writer does), so that it is built by then.
// Thread safety: every operation may be called from any thread; all take the registry's lock,
// which the holding thread may enter again.
class ThreadActivityRegistry {
public:
    ThreadActivityRegistry(const ThreadActivityRegistry&) = delete;
    ThreadActivityRegistry& operator=(const ThreadActivityRegistry&) = delete;

    // The process-wide registry. Two threads calling this first at the same moment still get
    // one registry.
    static ThreadActivityRegistry* Instance();

    // Records the current tick (read before the registry is fetched or locked) as the last
    // active time of threadId, creating its entry on first use.
    static void Touch(unsigned long threadId);

    // Makes sure threadId has an entry; an existing entry is left untouched.
    void EnsureEntry(const unsigned long& threadId);

    // A copy of every entry in ascending thread id order, so that a watchdog can find a
    // thread that has stopped touching.
    std::vector<ThreadActivityEntry> Snapshot();

private:
    friend class NoDestructor<ThreadActivityRegistry>;
    ThreadActivityRegistry() = default;

    std::map<unsigned long, ThreadActivityEntry> entries UTILSLIB_GUARDED_BY(lock);
    CriticalSection lock;
};

}  // namespace UtilsLib
