#include "tool/file_system_redirection.h"

#include <windows.h>

namespace {

using DisableFunction = BOOL(WINAPI*)(PVOID*);
using RevertFunction = BOOL(WINAPI*)(PVOID);

struct RedirectionCalls {
    DisableFunction disable = nullptr;
    RevertFunction revert = nullptr;
};

// Looked up when first needed rather than imported, so that the tool starts on every Windows,
// also one whose kernel32 lacks them. Both or neither: one without the other is of no use.
const RedirectionCalls& Calls() {
    static const RedirectionCalls calls = [] {
        RedirectionCalls found;
        const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
        if (kernel32 == nullptr) return found;
        const auto disable = reinterpret_cast<DisableFunction>(
            reinterpret_cast<void*>(::GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection")));
        const auto revert = reinterpret_cast<RevertFunction>(
            reinterpret_cast<void*>(::GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection")));
        if (disable != nullptr && revert != nullptr) {
            found.disable = disable;
            found.revert = revert;
        }
        return found;
    }();
    return calls;
}

}  // namespace

FileSystemRedirectionOff::FileSystemRedirectionOff() {
    const RedirectionCalls& calls = Calls();
    if (calls.disable == nullptr) return;
    // Fails where there is no redirector (a 64-bit process, 32-bit Windows): nothing to switch.
    const DWORD lastError = ::GetLastError();
    switchedOff = calls.disable(&previousState) != FALSE;
    ::SetLastError(lastError);
}

FileSystemRedirectionOff::~FileSystemRedirectionOff() {
    if (!switchedOff) return;
    // The failed grant's second record carries the last-error code the grant's calls left.
    const DWORD lastError = ::GetLastError();
    Calls().revert(previousState);
    ::SetLastError(lastError);
}
