#pragma once

#include <string>

// Where the tool's failure records go: a log beside the executable, written by the logger's
// writer thread from the first failure to the end of the run.

// Builds the process logger on first use, names its file after the executable and starts its
// writer. Later calls do nothing.
void StartFailureLog();

// Stops the writer, which writes every record still queued first. Call before the entry point
// returns; does nothing when no failure started it.
void StopFailureLog();

// The log that belongs to an executable: its folder, its base name, ".log"
// ("C:\Tools\grant_system_access.exe" logs to "C:\Tools\grant_system_access.log"). No path, no
// log: an empty name, which the writer cannot open.
std::string LogPathForExecutable(const std::string& executablePath);
