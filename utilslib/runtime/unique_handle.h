#pragma once

#include <windows.h>

namespace UtilsLib {

// Owns one kernel handle and closes it when dropped. "No handle" is INVALID_HANDLE_VALUE,
// as in the handle fields of our classes; a null handle (what some creating calls return on
// failure) is held as given but never closed.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : owned(handle) {}
    ~UniqueHandle() { Close(); }

    UniqueHandle(UniqueHandle&& other) noexcept : owned(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE Get() const { return owned; }
    bool IsValid() const { return owned != INVALID_HANDLE_VALUE && owned != nullptr; }

    // Closes the handle held now and takes newHandle in its place.
    void Reset(HANDLE newHandle = INVALID_HANDLE_VALUE) {
        Close();
        owned = newHandle;
    }

    // Gives the handle up without closing it.
    HANDLE Release() {
        HANDLE handle = owned;
        owned = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    void Close() {
        if (IsValid()) ::CloseHandle(owned);
    }

    HANDLE owned = INVALID_HANDLE_VALUE;
};

}  // namespace UtilsLib
