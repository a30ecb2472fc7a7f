#include "utilslib/runtime/thread_activity_registry.h"

#include <windows.h>

#include "utilslib/runtime/no_destructor.h"

namespace UtilsLib {

ThreadActivityRegistry* ThreadActivityRegistry::Instance() {
    // Its construction waits for nothing, so the threads that race for the first call are not
    // held up for long.
    static NoDestructor<ThreadActivityRegistry> registry;
    return registry.Get();
}

void ThreadActivityRegistry::Touch(unsigned long threadId) {
    const ULONGLONG now = ::GetTickCount64();
    ThreadActivityRegistry* registry = Instance();
    CriticalSectionGuard guard(registry->lock);
    registry->EnsureEntry(threadId);  // enters the lock again on this thread
    registry->entries.find(threadId)->second.lastActiveTick = now;
}

void ThreadActivityRegistry::EnsureEntry(const unsigned long& threadId) {
    CriticalSectionGuard guard(lock);
    if (entries.find(threadId) != entries.end()) return;
    entries.emplace(threadId, ThreadActivityEntry{threadId, std::string(), false, 0});
}

std::vector<ThreadActivityEntry> ThreadActivityRegistry::Snapshot() {
    CriticalSectionGuard guard(lock);
    std::vector<ThreadActivityEntry> copy;
    copy.reserve(entries.size());
    for (const auto& entry : entries) copy.push_back(entry.second);
    return copy;
}

}  // namespace UtilsLib
