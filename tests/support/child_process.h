#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

struct ProcessResult {
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;  // everything written to stdout and stderr
};

// Runs a program with the given arguments (each quoted for the command line) and waits for it,
// collecting what it writes to its standard output and error.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments);
// The same with a wide command line, for names outside this program's code page.
ProcessResult RunProcess(const std::wstring& program, const std::vector<std::wstring>& arguments);

// Starts a program with the given arguments, its standard handles on nothing, and answers its
// process handle (null when it could not start), for the caller to wait on and close.
HANDLE StartProcess(const std::string& program, const std::vector<std::string>& arguments);

// Starts a program like StartProcess and waits for it at most timeoutMs. Answers its exit code, or
// nothing when it was still running then: it is ended, so that a hang fails the caller instead of
// holding it up.
std::optional<DWORD> RunProcessWithin(const std::string& program, const std::vector<std::string>& arguments,
                                      DWORD timeoutMs);

// A program that lives beside this test program.
std::string SiblingProgram(const std::string& fileName);
