#include "core/platform.h"

#include <windows.h>

#include "core/wide_text_win.h"

#include <cstdlib>
#include <vector>

namespace kestrune::platform {

namespace {

std::string to_utf8(const wchar_t* w, int len) {
    return len <= 0 ? std::string() : win::to_utf8(std::wstring_view(w, static_cast<std::size_t>(len)));
}
using win::to_wide;

// Closes a handle once, on every path out.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

std::filesystem::path executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

void set_current_thread_name(const std::string& name) {
    // Looked up at run time: older Windows (and MinGW's headers) do not have it.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto fn = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<SetThreadDescriptionFn>(
                            reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                      : nullptr;
    }();
    if (fn == nullptr) return;
    const std::wstring wide = to_wide(name);
    fn(GetCurrentThread(), wide.c_str());
}

std::string getenv_str(const char* name) {
    // The wide environment, as UTF-8: the C runtime's narrow copy is in the ANSI code page.
    const std::wstring wname = to_wide(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return to_utf8(buf.data(), static_cast<int>(n));
        buf.resize(n);
    }
}

std::string system_name() { return "Windows"; }

std::string platform_description() {
    // RtlGetVersion tells the true version (GetVersionEx lies to unmanifested programs).
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                          : nullptr;
    if (fn == nullptr || fn(&info) != 0) return "Windows";
    return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
           "." + std::to_string(info.dwBuildNumber);
}

std::string host_name() {
    wchar_t buf[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return {};
    return to_utf8(buf, static_cast<int>(size));
}

std::string machine_name() {
    // A 32-bit process on 64-bit Windows sees the system's architecture in PROCESSOR_ARCHITEW6432.
    std::string m = getenv_str("PROCESSOR_ARCHITEW6432");
    return m.empty() ? getenv_str("PROCESSOR_ARCHITECTURE") : m;
}

std::string processor_description() { return getenv_str("PROCESSOR_IDENTIFIER"); }

std::string win_machine_guid_raw() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return {};
    }
    wchar_t buf[256] = {};
    DWORD type = 0;
    DWORD bytes = sizeof buf - sizeof(wchar_t);  // room for a terminator the value may lack
    const LONG rc = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    int len = static_cast<int>(bytes / sizeof(wchar_t));
    while (len > 0 && buf[len - 1] == L'\0') --len;
    return to_utf8(buf, len);
}

std::optional<std::string> run_shell_command(const std::string& command_line,
                                             std::chrono::milliseconds time_limit) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(time_limit.count());

    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    Handle read_end;
    Handle write_end;
    if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) return std::nullopt;
    SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
    Handle nul;
    nul.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                        OPEN_EXISTING, 0, nullptr);
    if (nul.h == INVALID_HANDLE_VALUE) return std::nullopt;

    // A job object kills the shell together with the command it started when time runs out.
    Handle job;
    job.h = CreateJobObjectW(nullptr, nullptr);
    if (job.h == nullptr) return std::nullopt;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    std::wstring comspec = to_wide(getenv_str("COMSPEC"));
    if (comspec.empty()) comspec = L"cmd.exe";
    std::wstring cmd = L"\"" + comspec + L"\" /c \"" + to_wide(command_line) + L"\"";

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.h;
    si.hStdOutput = write_end.h;
    si.hStdError = nul.h;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                        nullptr, nullptr, &si, &pi)) {
        return std::nullopt;
    }
    Handle process{pi.hProcess};
    Handle thread{pi.hThread};
    AssignProcessToJobObject(job.h, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(write_end.h);
    write_end.h = nullptr;

    // Drain the pipe while waiting, so that a command with much output never blocks on it.
    std::string out;
    bool exited = false;
    for (;;) {
        DWORD avail = 0;
        const BOOL peek_ok = PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &avail, nullptr);
        if (peek_ok && avail > 0) {
            char buf[4096];
            DWORD got = 0;
            const DWORD want = avail < sizeof buf ? avail : static_cast<DWORD>(sizeof buf);
            if (ReadFile(read_end.h, buf, want, &got, nullptr) && got > 0) out.append(buf, got);
            continue;
        }
        if (!peek_ok) break;  // broken pipe: every writer has closed standard output
        if (exited) break;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            TerminateJobObject(job.h, 1);
            return std::nullopt;
        }
        const ULONGLONG left = deadline - now;
        exited = WaitForSingleObject(pi.hProcess, left < 20 ? static_cast<DWORD>(left) : 20) == WAIT_OBJECT_0;
    }
    if (!exited && WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline ||
            WaitForSingleObject(pi.hProcess, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) {
            TerminateJobObject(job.h, 1);
            return std::nullopt;
        }
    }
    DWORD code = 1;
    if (!GetExitCodeProcess(pi.hProcess, &code) || code != 0) return std::nullopt;
    return out;
}

std::vector<std::string> stack_trace_lines(int) {
    // Symbol names would need DbgHelp and the program's PDB: no cheap trace here.
    return {};
}

}  // namespace kestrune::platform
