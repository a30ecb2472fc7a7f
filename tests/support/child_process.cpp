/*
 * Starts other programs for the tests and reports how they ended. The entry points build one
 * quoted wide command line, with narrow arguments widened first, and hand it to CreateProcessW.
 * StartProcess leaves waiting to its caller, RunProcessWithin adds a time limit on top of it, and
 * RunProcess collects the output through a pipe until it closes. A program that cannot be started
 * is recorded as a test failure, and the caller still gets a value back.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace {

// Quotes one argument as the C runtime's command-line parser reads it back.
std::wstring Quote(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, so they are counted until the next
        // character is known. One backslash and a quote become three backslashes and a quote; one
        // backslash before a letter stays one.
        if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
        else quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // The closing quote follows, so trailing backslashes are doubled: a folder ending in one
    // backslash gets two, and the quote still ends the argument.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    // The program's name goes first because the child takes the first item as argv[0].
    std::wstring commandLine = Quote(program);
    for (const std::wstring& argument : arguments) commandLine += L" " + Quote(argument);
    return commandLine;
}

std::vector<std::wstring> WidenAll(const std::vector<std::string>& texts) {
    std::vector<std::wstring> wide;
    for (const std::string& text : texts) wide.push_back(Widen(text));
    return wide;
}

}  // namespace

HANDLE StartProcess(const std::string& program, const std::vector<std::string>& arguments) {
    const std::wstring wideProgram = Widen(program);
    // Not const, because CreateProcessW may write into the command-line buffer it is given.
    std::wstring commandLine = CommandLine(wideProgram, WidenAll(arguments));
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(wideProgram.c_str(), &commandLine[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                          nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start " << program << ": " << ::GetLastError();
        return nullptr;
    }
    ::CloseHandle(process.hThread);
    return process.hProcess;
}

std::optional<DWORD> RunProcessWithin(const std::string& program, const std::vector<std::string>& arguments,
                                      DWORD timeoutMs) {
    HANDLE process = StartProcess(program, arguments);
    // A failed start also answers nothing, as a timeout does, but StartProcess has already
    // recorded a failure.
    if (process == nullptr) return std::nullopt;
    std::optional<DWORD> exitCode;
    if (::WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (::GetExitCodeProcess(process, &code)) exitCode = code;
    } else {
        ::TerminateProcess(process, 0xDEAD);
        ::WaitForSingleObject(process, INFINITE);
    }
    ::CloseHandle(process);
    return exitCode;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments) {
    return RunProcess(Widen(program), WidenAll(arguments));
}

ProcessResult RunProcess(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    ProcessResult result;
    // Both ends of the pipe are created inheritable; the read end is then taken out of
    // inheritance, so the child receives only the end it writes to.
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe failed";
        // The result still holds its defaults here: exit code 0xFFFFFFFF and no output.
        return result;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine = CommandLine(program, arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    const BOOL started = ::CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &startup, &process);
    ::CloseHandle(writeEnd);
    if (!started) {
        ADD_FAILURE() << "cannot start the program: " << ::GetLastError();
        ::CloseHandle(readEnd);
        return result;
    }

    // Our copy of the write end is closed by now; while it was open, ReadFile would never see the
    // end of the pipe. The output is drained before waiting for the process, because a child that
    // fills the pipe blocks until someone reads.
    char chunk[4096];
    DWORD read = 0;
    while (::ReadFile(readEnd, chunk, sizeof(chunk), &read, nullptr) && read > 0) result.output.append(chunk, read);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &result.exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(readEnd);
    return result;
}

std::string SiblingProgram(const std::string& fileName) {
    const std::string self = ModulePath();
    // The + 1 keeps the backslash. With no backslash in the path, npos + 1 is 0 and the file name
    // is returned alone.
    return self.substr(0, self.find_last_of('\\') + 1) + fileName;
}
