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

// The missing-runtime dialog's content, with its link markup.
std::wstring missingRuntimeContent();

}  // namespace solvane::platform::win32
