#pragma once

#include <windows.h>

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
//
// A name is taken exactly or refused. Where this process's code page is not UTF-8, an argument
// that differs from the same argument of the wide command line (commandLine, as
// GetCommandLineW gives it) held exactly in the code page is not granted: it fails with
// ERROR_INVALID_NAME (123) and its two records, as a name the system refuses would. Where the
// code page is UTF-8, or holds the whole wide command line exactly, argv is taken as it is.
void ProcessPathArguments(int argc, char* argv[], const SecurityCalls& calls = SystemSecurityCalls(),
                          const wchar_t* commandLine = ::GetCommandLineW());
