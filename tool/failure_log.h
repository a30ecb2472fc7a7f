#pragma once

#include <string>

// Where the tool's failure records go: a log beside the executable, written by the logger's
// writer thread from the first failure to the end of the run.

// Builds the process logger on first use, names its file after the executable (its whole path,
// however long) and starts its writer. Later calls do nothing. An executable whose path this
// process's code page cannot hold gets no log.
void StartFailureLog();

// Stops the writer, which writes every record still queued first. Call before the entry point
// returns; does nothing when no failure started it.
void StopFailureLog();

// A path as the narrow calls of this process take it: in its code page (UTF-8 under the tool's
// manifest). Empty when the code page cannot hold every character of it exactly.
std::string PathInThisCodePage(const std::wstring& path);

// The log that belongs to an executable: its folder, its base name, ".log"
// ("C:\Tools\grant_system_access.exe" logs to "C:\Tools\grant_system_access.log"). No path, no
// log: an empty name, which the writer cannot open.
std::string LogPathForExecutable(const std::string& executablePath);
