// What the parts of the Win32 backend share: wide text, the system's error
// texts, and the command line of a new process.
//
// Threading: every function here may be called from any thread.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace solvane::platform::win32 {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view text);

// The system's message for an error code, with the code: "<text> (os error <n>)".
std::string errorText(DWORD code);

// One argument quoted for a command line as the C runtime's parser reads it
// back (CommandLineToArgvW and the startup code of C and C++ programs).
std::wstring quoteArgument(std::wstring_view argument);
// The program and its arguments as one command line.
std::wstring commandLine(std::wstring_view program, const std::vector<std::string>& args);

// A function of a library, looked up at run time (the function may be absent
// on older systems, the library not installed); null when either is missing.
// `systemOnly`: the library is loaded from the system folder only; otherwise
// the usual search (the application's folder first, the activation context).
template <typename Function>
Function libraryFunction(const wchar_t* module, const char* name, bool systemOnly) {
    HMODULE handle = GetModuleHandleW(module);
    if (!handle)
        handle = systemOnly ? LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) : LoadLibraryW(module);
    if (!handle) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

// The missing-runtime dialog's content, with its link markup.
std::wstring missingRuntimeContent();

}  // namespace solvane::platform::win32
