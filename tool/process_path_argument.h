#pragma once

#include <string>

#include "tool/grant_access.h"

// Grants the local system account (by its well-known SID, which every language of Windows
// shares) full access to the directory at path, inherited by sub-directories. A failed grant is
// logged as two records, category 1 and level 4: the grant's error code, then the thread's
// last-error code read after the first record. Nothing is logged for a success.
void ProcessPathArgument(const std::string& path, const SecurityCalls& calls = SystemSecurityCalls());

// The tool's run over its command line: each path from argv[1] on, in order, as
// ProcessPathArgument handles it. Nothing that befalls one path stops the next, memory running
// out included, and nothing reaches the console. Then the log's writer, if a failure started it,
// writes what is queued and stops.
void ProcessPathArguments(int argc, char* argv[], const SecurityCalls& calls = SystemSecurityCalls());
