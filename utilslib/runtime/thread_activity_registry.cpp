#include "utilslib/runtime/thread_activity_registry.h"

#include <windows.h>

namespace UtilsLib {

ThreadActivityRegistry* ThreadActivityRegistry::Instance() {
    // The language makes this initialisation happen once even when worker threads race for
    // it; the registry is never destroyed. Its construction waits for nothing, so the guard
    // held meanwhile cannot hold up another thread for long.
    static ThreadActivityRegistry* const registry = new ThreadActivityRegistry();
    return registry;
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
