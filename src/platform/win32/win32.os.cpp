// Windows operating-system services.
#include "platform/win32/win32.backend.h"  // windows.h first: the other system headers need it

#include <bcrypt.h>
#include <objbase.h>
#include <process.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include "base/file_io.h"
#include "base/utf8.h"
#include "platform/os.h"
#include "platform/win32/win32.com.h"

namespace solvane::platform {
namespace win32 {

std::wstring wide(std::string_view utf8) {
    // The exact form: text that came from the system as wide text (the
    // arguments) goes back unit for unit, unpaired surrogates included.
    const std::u16string units = toUtf16Exact(utf8);
    return {units.begin(), units.end()};
}

std::string narrow(std::wstring_view text) {
    return utf16Lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string exact(std::wstring_view text) {
    return utf16Exact(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string errorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message = length ? narrow(std::wstring_view(buffer, length)) : "unknown error";
    if (buffer) LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message + " (os error " + std::to_string(code) + ")";
}

std::wstring quoteArgument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    // Backslashes are literal unless they precede a quote: those before a
    // quote, and those before the closing quote, are doubled.
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring commandLine(std::wstring_view program, const std::vector<std::string>& args) {
    // The program name is read up to its closing quote, without escapes.
    std::wstring line = L"\"" + std::wstring(program) + L"\"";
    for (const auto& a : args) line += L" " + quoteArgument(wide(a));
    return line;
}

}  // namespace win32

namespace {

using win32::errorText;
using win32::narrow;
using win32::wide;

// Written once by main before any other thread exists; read-only after.
std::vector<std::string> gArgs;  // in the exact form: a restart hands on the wide strings received
Result<std::filesystem::path> readExePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return fail(errorText(GetLastError()));
        if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
        buffer.resize(buffer.size() * 2);
    }
}
// Read as the program is loaded, before anything can replace the file.
Result<std::filesystem::path> gExe = readExePath();  // set again only before any thread

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

unsigned __stdcall threadMain(void* raw) {
    auto* start = static_cast<ThreadStart*>(raw);
    os().setThreadDescription(start->name);
    start->body();
    return 0;
}

struct KnownFolder {
    std::string_view name;
    const KNOWNFOLDERID* id;
};
const KnownFolder kKnownFolders[] = {
    {"home", &FOLDERID_Profile},          {"data", &FOLDERID_RoamingAppData}, {"localData", &FOLDERID_LocalAppData},
    {"config", &FOLDERID_RoamingAppData}, {"cache", &FOLDERID_LocalAppData},  {"desktop", &FOLDERID_Desktop},
    {"document", &FOLDERID_Documents},    {"download", &FOLDERID_Downloads},  {"audio", &FOLDERID_Music},
    {"picture", &FOLDERID_Pictures},      {"public", &FOLDERID_Public},       {"video", &FOLDERID_Videos},
    {"template", &FOLDERID_Templates},    {"font", &FOLDERID_Fonts},
};

class Win32Os final : public OsServices {
public:
    void randomBytes(std::span<std::uint8_t> out) override {
        // ProcessPrng is the system's own generator from Windows 10 on and
        // never fails; older systems (and wine) have BCryptGenRandom.
        using ProcessPrng = BOOL(WINAPI*)(PBYTE, SIZE_T);
        static const auto processPrng =
            win32::libraryFunction<ProcessPrng>(L"bcryptprimitives.dll", "ProcessPrng", true);
        if (processPrng) {
            processPrng(out.data(), out.size());
            return;
        }
        std::size_t done = 0;
        while (done < out.size()) {
            const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
            if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
                std::terminate();
            done += n;
        }
    }

    unsigned usableProcessors() override {
        DWORD_PTR process = 0, system = 0;
        if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
            return std::max(1u, std::thread::hardware_concurrency());
        unsigned count = 0;
        for (; process; process &= process - 1) ++count;
        return count;
    }

    void setThreadDescription(std::string_view name) override {
        using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
        static const auto set = win32::libraryFunction<SetDescription>(L"kernel32.dll", "SetThreadDescription", true);
        if (set) set(GetCurrentThread(), wide(name).c_str());
    }

    Result<void> runOnNewThread(std::string_view name, std::size_t stackBytes, std::function<void()> body) override {
        ThreadStart start{std::string(name), std::move(body)};
        const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), threadMain, &start,
                                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (handle == 0) return fail(errorText(GetLastError()));
        const win32::Handle thread(reinterpret_cast<HANDLE>(handle));
        WaitForSingleObject(thread.get(), INFINITE);
        return {};
    }

    std::filesystem::path tempDir() override {
        wchar_t buffer[MAX_PATH + 2];
        const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
        if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
        return std::filesystem::path(std::wstring(buffer, n));
    }

    Result<std::filesystem::path> currentExe() override { return gExe; }
    // A running executable cannot be replaced or cut on Windows: its name
    // still opens the file that runs.
    std::filesystem::path runningImage() override {
        auto path = readExePath();
        return path ? *path : std::filesystem::path();
    }

    std::vector<std::string> args() override { return gArgs; }

    std::optional<std::string> environmentVariable(std::string_view name) override {
        // The wide environment: the narrow one is in the ANSI code page.
        const wchar_t* value = _wgetenv(wide(name).c_str());
        if (!value) return std::nullopt;
        return win32::exact(value);
    }

    Result<void> startProcess(const std::filesystem::path& program, const std::vector<std::string>& args) override {
        TRY(spawn(program, args));  // not waited for
        return {};
    }

    // (What it writes is not read: nothing of this system's needs it.)
    Result<ProgramRun> runAndWait(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds patience) override {
        const win32::Handle child = TRY(spawn(program, args));
        ProgramRun run;
        if (WaitForSingleObject(child.get(), static_cast<DWORD>(patience.count())) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(child.get(), &code);
            run.status = static_cast<int>(code);
        }
        return run;
    }

    Result<void> openFile(const std::filesystem::path& file, const std::string& parameters) override {
        // The shell may use COM; this thread joins an apartment if it has none.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        const std::wstring params = wide(parameters);
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", file.c_str(), params.empty() ? nullptr : params.c_str(), nullptr, SW_SHOW));
        const DWORD error = GetLastError();
        if (SUCCEEDED(com)) CoUninitialize();
        if (result <= 32) return fail("cannot open " + pathText(file) + ": " + errorText(error));
        return {};
    }

    Result<std::filesystem::path> knownFolder(std::string_view name) override {
        for (const auto& known : kKnownFolders) {
            if (known.name != name) continue;
            win32::CoText path;
            const HRESULT hr = SHGetKnownFolderPath(*known.id, KF_FLAG_DEFAULT, nullptr, path.put());
            if (FAILED(hr)) return fail(errorText(static_cast<DWORD>(hr)));
            return std::filesystem::path(path.view());
        }
        return fail("unknown path");
    }

    std::optional<Proxy> proxyFor(const std::string& url) override { return win32::userProxyFor(url); }

    // Starts `program` with `args` as a process group of its own; its handle.
    static Result<win32::Handle> spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
        std::wstring line = win32::commandLine(program.wstring(), args);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                            CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                            &process))
            return fail(errorText(GetLastError()));
        CloseHandle(process.hThread);
        return win32::Handle(process.hProcess);
    }

    std::string platformVersion() override {
        // The real version (GetVersionEx answers what the manifest declares).
        using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
        static const auto rtlGetVersion = win32::libraryFunction<GetVersion>(L"ntdll.dll", "RtlGetVersion", true);
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        if (!rtlGetVersion || rtlGetVersion(&info) != 0) return "Windows";
        return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
               std::to_string(info.dwBuildNumber);
    }
};

}  // namespace

OsServices& os() {
    static Win32Os instance;
    return instance;
}

void setProcessArguments(int, char**) {
    // The C runtime's argv is in the ANSI code page; the wide command line
    // has the real text.
    gArgs.clear();
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv) return;
    for (int i = 1; i < count; ++i) gArgs.push_back(win32::exact(argv[i]));
    LocalFree(argv);
}

void setExecutablePath(std::filesystem::path path) {
    gExe = std::move(path);
}

}  // namespace solvane::platform
