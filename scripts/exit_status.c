/* Starts a Windows program, waits for it and writes its whole exit status, in hex, to a file.

       exit_status.exe <status file> <program> [argument ...]

   Wine hands a Linux parent only the low byte of a Windows program's exit status: a page fault
   (0xC0000005) reads as 5, abort() as 3. scripts/wine-run starts test programs through this one
   so that it can say what a silent failure really was. The program gets this program's command
   line from its own name on, as it stands, and this program's standard handles; the status file
   holds one line, "0xXXXXXXXX", or "not started: error N" when the program could not be
   started. Exits with the program's status (which Wine cuts to its low byte again). */
#include <windows.h>

#include <stdio.h>

/* Skips the program's name at the start of a command line as the C runtime reads it: up to the
   closing quote when it is quoted, otherwise up to the first blank. */
static const wchar_t* SkipProgramName(const wchar_t* text) {
    if (*text == L'"') {
        ++text;
        while (*text != L'\0' && *text != L'"') ++text;
        if (*text == L'"') ++text;
    } else {
        while (*text != L'\0' && *text != L' ' && *text != L'\t') ++text;
    }
    while (*text == L' ' || *text == L'\t') ++text;
    return text;
}

/* Skips one argument as the C runtime splits it: blanks end it outside quotes, and an odd run
   of backslashes before a quote makes the quote part of the argument. */
static const wchar_t* SkipArgument(const wchar_t* text) {
    int quoted = 0;
    while (*text != L'\0' && (quoted || (*text != L' ' && *text != L'\t'))) {
        if (*text == L'\\') {
            size_t run = 0;
            while (*text == L'\\') {
                ++text;
                ++run;
            }
            if (*text == L'"' && run % 2 == 1) ++text;
            continue;
        }
        if (*text == L'"') quoted = !quoted;
        ++text;
    }
    while (*text == L' ' || *text == L'\t') ++text;
    return text;
}

static void WriteStatus(const wchar_t* path, const char* text) {
    FILE* file = _wfopen(path, L"w");
    if (file == NULL) return;
    fputs(text, file);
    fclose(file);
}

int wmain(int argc, wchar_t* argv[]) {
    if (argc < 3) {
        fputs("usage: exit_status.exe <status file> <program> [argument ...]\n", stderr);
        return 2;
    }
    const wchar_t* programLine = SkipArgument(SkipProgramName(GetCommandLineW()));
    /* CreateProcessW may write into the command line it is given. */
    const size_t length = wcslen(programLine) + 1;
    wchar_t* commandLine = (wchar_t*)HeapAlloc(GetProcessHeap(), 0, length * sizeof(wchar_t));
    if (commandLine == NULL) return 2;
    memcpy(commandLine, programLine, length * sizeof(wchar_t));

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        char text[64];
        sprintf(text, "not started: error %lu\n", GetLastError());
        WriteStatus(argv[1], text);
        return 2;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    if (!GetExitCodeProcess(process.hProcess, &status)) status = 0xFFFFFFFF;
    CloseHandle(process.hProcess);

    char text[32];
    sprintf(text, "0x%08lX\n", status);
    WriteStatus(argv[1], text);
    return (int)status;
}
