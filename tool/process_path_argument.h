#pragma once

#include <string>

#include "tool/grant_access.h"

// Grants the local system account (by its well-known SID, which every language of Windows
// shares) full access to the directory at path, inherited by sub-directories. A failed grant is
// logged as two records, category 1 and level 4: the grant's error code, then the thread's
// last-error code read after the first record. Nothing is logged for a success.
void ProcessPathArgument(const std::string& path, const SecurityCalls& calls = SystemSecurityCalls());
