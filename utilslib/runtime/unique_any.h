#pragma once

#include <cstdint>

namespace UtilsLib {

// Owns one system resource of type T (a handle, a key, memory the system handed out) and
// releases it with `close` when dropped. `invalidValue` is what the resource's own calls return
// for "none", as an integer: 0 for null, -1 for INVALID_HANDLE_VALUE. Move-only; ownership is
// taken on the line after the call that hands the resource out:
//
//     HKEY rawKey = nullptr;
//     const LSTATUS status = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &rawKey);
//     UniqueRegistryKey key(rawKey);  // utilslib/runtime/system_resources.h
//
// The release is the system's own call. A component whose calls table stands in for the call that
// hands the resource out passes the table's release to the constructor, so that a stand-in frees
// what it handed out (tool/grant_access.cpp).
template <typename T, auto close, std::intptr_t invalidValue>
class UniqueAny {
public:
    using CloseFunction = decltype(close);

    UniqueAny() = default;
    explicit UniqueAny(T resource, CloseFunction closeWith = close) : owned(resource), closer(closeWith) {}
    ~UniqueAny() { Close(); }

    UniqueAny(UniqueAny&& other) noexcept : owned(other.Release()), closer(other.closer) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
            closer = other.closer;
        }
        return *this;
    }
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;

    // What stands for "none".
    static T Invalid() { return reinterpret_cast<T>(invalidValue); }

    T Get() const { return owned; }
    bool IsValid() const { return owned != Invalid(); }

    // Releases the resource held now and takes `resource` in its place.
    void Reset(T resource = Invalid()) {
        Close();
        owned = resource;
    }

    // Gives the resource up without releasing it.
    [[nodiscard]] T Release() {
        const T resource = owned;
        owned = Invalid();
        return resource;
    }

private:
    void Close() {
        if (IsValid()) closer(owned);
    }

    T owned = Invalid();
    CloseFunction closer = close;
};

// Closes a kernel handle (CloseHandle), for UniqueHandle: this header brings no <windows.h>.
void CloseKernelHandle(void* handle);

// A kernel handle. "None" is INVALID_HANDLE_VALUE, the value our handle fields hold when they
// hold no handle; calls that return null on failure (CreateEvent, CreateThread) are checked before
// their handle is stored. The library's other resources (registry keys, LocalAlloc memory) have
// theirs in utilslib/runtime/system_resources.h.
using UniqueHandle = UniqueAny<void*, &CloseKernelHandle, -1>;

}  // namespace UtilsLib
