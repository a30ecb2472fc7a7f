// Stands in for the programs that the README's batch lines start (the tool, icacls, powershell,
// eventcreate, reg), to show what each would be given. Appends to the file that ARGV_ECHO_LOG
// names a line "call <its name>", a line "arg <argument>" for each argument as the C runtime
// split its command line, a line "split differs" when WideArgumentReader splits the wide command
// line otherwise, and "end". Ends with 1 when ARGV_ECHO_FAIL holds its name, else with 0.
//
// Where ARGV_ECHO_STATE names a folder, the stand-ins keep a computer's state there, so that a
// script that checks, grants and checks again can be run on it: the tool marks each folder it
// is given as granted (a file "granted-<the name in hex>"), unless it is to fail; powershell
// checks the folder named by the environment variable that ARGV_ECHO_CHECK names, as the
// README's check reads it, records "checked <the folder>" and ends with 0 when that folder is
// marked, else with 1.

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/command_line.h"

namespace {

// The program's file name, lower case, without its folder and extension.
std::string NameOf(const char* program) {
    std::string name = program;
    const size_t folder = name.find_last_of("\\/");
    if (folder != std::string::npos) name.erase(0, folder + 1);
    const size_t extension = name.rfind('.');
    if (extension != std::string::npos) name.erase(extension);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::vector<std::string> WideSplit() {
    std::vector<std::string> arguments;
    WideArgumentReader reader(::GetCommandLineW());
    while (reader.NextArgument()) {
        std::wstring wide;
        wchar_t unit;
        while (reader.NextUnit(unit)) wide.push_back(unit);
        const int length = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                                 nullptr, nullptr);
        std::string narrow(static_cast<size_t>(length), '\0');
        if (length > 0) {
            ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &narrow[0], length, nullptr,
                                  nullptr);
        }
        arguments.push_back(narrow);
    }
    return arguments;
}

// The file in the state folder that marks a folder as granted: its name in hex, so that any
// name makes a file name.
std::string GrantedMarker(const std::string& state, const std::string& folder) {
    std::string marker = state + "\\granted-";
    for (char c : folder) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        marker += hex;
    }
    return marker;
}

bool Exists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int main(int argc, char* argv[]) {
    const std::string name = NameOf(argv[0]);
    const char* failing = std::getenv("ARGV_ECHO_FAIL");
    const bool fails = failing != nullptr && std::strstr(failing, name.c_str()) != nullptr;
    const char* state = std::getenv("ARGV_ECHO_STATE");

    std::string record = "call " + name + "\n";
    std::vector<std::string> split;
    for (int i = 1; i < argc; ++i) {
        record += std::string("arg ") + argv[i] + "\n";
        split.push_back(argv[i]);
    }
    if (split != WideSplit()) record += "split differs\n";

    int status = fails ? 1 : 0;
    if (state != nullptr && name == "grant_system_access" && !fails) {
        for (const std::string& folder : split) {
            HANDLE marker = ::CreateFileA(GrantedMarker(state, folder).c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (marker == INVALID_HANDLE_VALUE) {
                record += "cannot mark " + folder + "\n";
                status = 2;
                continue;
            }
            ::CloseHandle(marker);
        }
    }
    const char* checked = std::getenv("ARGV_ECHO_CHECK");
    if (state != nullptr && name == "powershell" && checked != nullptr) {
        const char* folder = std::getenv(checked);
        if (folder == nullptr) {
            record += std::string("checked no folder: ") + checked + " is not set\n";
            status = 1;
        } else {
            record += std::string("checked ") + folder + "\n";
            if (!Exists(GrantedMarker(state, folder))) status = 1;
        }
    }
    record += "end\n";

    const char* log = std::getenv("ARGV_ECHO_LOG");
    if (log != nullptr) {
        HANDLE file = ::CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            ::WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
            ::CloseHandle(file);
        }
    }
    return status;
}
