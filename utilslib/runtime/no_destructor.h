#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace UtilsLib {

// The library's one way to hold a process-wide object that is built on first use: a T built in
// place in static storage and never destroyed, so that it outlives every static destructor, every
// DLL's detach and the end of the process, whatever order they come in.
//
//     Registry& TheRegistry() {
//         static NoDestructor<Registry> registry;  // built by the first call, never destroyed
//         return *registry;
//     }
//
// Used as a function-local static: the language builds it once, also when first calls race (the
// others block until it is built), and a construction that throws leaves nothing behind, so the
// next call tries again. Nothing is allocated for T itself, and nothing is registered for the exit:
// a worker that builds one while main returns does not wait for the runtime's exit lock.
//
// The first call takes the runtime's lock for statics (mingw-w64's and MSVC's both take one) while
// it checks and marks the object; later calls read a flag and take no lock. A thread that the system
// ended inside that lock (ExitProcess) would hold it for good, so a path that runs at the process's
// end must not be the first to reach the object: such objects are built beforehand, and their header
// says by whom.
//
// A trivially destructible T needs no helper: a plain function-local static is never destroyed
// either. Data the compiler can build (flags, atomics, fixed tables) is constant-initialised at
// namespace scope instead, and exists before any code of the process runs.
//
// A T whose constructor is not public declares `friend class NoDestructor<T>;`.
template <typename T>
class NoDestructor {
public:
    static_assert(!std::is_trivially_destructible<T>::value,
                  "T is never destroyed anyway: use a function-local static of type T");

    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        static_assert(std::is_trivially_destructible<NoDestructor>::value, "nothing of it may be destroyed at exit");
        ::new (static_cast<void*>(storage)) T(std::forward<Args>(args)...);
    }

    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    // Returns the object.
    T* Get() { return std::launder(reinterpret_cast<T*>(storage)); }
    const T* Get() const { return std::launder(reinterpret_cast<const T*>(storage)); }
    T& operator*() { return *Get(); }
    const T& operator*() const { return *Get(); }
    T* operator->() { return Get(); }
    const T* operator->() const { return Get(); }

private:
    alignas(T) unsigned char storage[sizeof(T)];
};

}  // namespace UtilsLib
