/*
 * Constructs a CRITICAL_SECTION in the object's own bytes, where it stays at one address until the
 * destructor deletes it; the other methods hand that address to Win32.
 */
#include "utilslib/runtime/critical_section.h"

#include <windows.h>

#include <new>

namespace UtilsLib {
namespace {

// The array's type is unsigned char, so std::launder is needed to reach the object that placement
// new built there.
CRITICAL_SECTION* Native(unsigned char* section) { return std::launder(reinterpret_cast<CRITICAL_SECTION*>(section)); }

}  // namespace

static_assert(sizeof(CRITICAL_SECTION) == 24 || sizeof(CRITICAL_SECTION) == 40, "a CRITICAL_SECTION's size");
static_assert(alignof(CRITICAL_SECTION) <= alignof(void*), "a CRITICAL_SECTION's alignment");

CriticalSection::CriticalSection() {
    // Checked inside a member, since `section` is private.
    static_assert(sizeof(section) == sizeof(CRITICAL_SECTION), "the bytes hold a CRITICAL_SECTION exactly");
    ::InitializeCriticalSection(::new (static_cast<void*>(section)) CRITICAL_SECTION);
}

CriticalSection::CriticalSection(unsigned long spinCount) {
    ::InitializeCriticalSectionAndSpinCount(::new (static_cast<void*>(section)) CRITICAL_SECTION, spinCount);
}

CriticalSection::~CriticalSection() { ::DeleteCriticalSection(Native(section)); }

void CriticalSection::Enter() { ::EnterCriticalSection(Native(section)); }

void CriticalSection::Leave() { ::LeaveCriticalSection(Native(section)); }

// Also true for the thread already holding it; each success needs its own Leave().
bool CriticalSection::TryEnter() { return ::TryEnterCriticalSection(Native(section)) != FALSE; }

}  // namespace UtilsLib
