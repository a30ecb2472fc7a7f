#pragma once

#include "utilslib/runtime/thread_annotations.h"

namespace UtilsLib {

// The right to use the fields that one thread owns, such as the logger's file while its writer
// runs: a capability for the thread-safety analysis that no lock backs and that has no state.
// Fields say GUARDED_BY(role), the functions of that thread REQUIRES(role), and the code that acts
// in the role claims it with Claim(), saying beside the claim why the role is its own there (see
// utilslib/runtime/thread_annotations.h).
//
// Thread safety: nothing to guard; the claim is checked by the reader, not at run time.
class CAPABILITY("thread role") ThreadRole {
public:
    ThreadRole() = default;
    ThreadRole(const ThreadRole&) = delete;
    ThreadRole& operator=(const ThreadRole&) = delete;

    // From here to the end of the calling function the role counts as held.
    void Claim() const ASSERT_CAPABILITY(this) {}
};

}  // namespace UtilsLib
