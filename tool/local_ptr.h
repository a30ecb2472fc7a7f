#pragma once

#include <windows.h>

#include <memory>

// Memory that the system hands out for LocalFree. The release call is carried along so that
// tests can stand in for it; it is LocalFree everywhere else.
using LocalFreeFunction = decltype(&::LocalFree);

struct LocalFreeDeleter {
    LocalFreeFunction release = &::LocalFree;
    void operator()(void* memory) const { release(memory); }
};

template <typename T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;
