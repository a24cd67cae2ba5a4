// The operating-system services that the core needs and the standard library does not give.
// One implementation per platform: platform_posix.cpp, platform_win.cpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

// Absolute path of the running executable, links resolved; empty when it cannot be found.
std::filesystem::path executable_path();

// The value of an environment variable; empty when unset.
std::string getenv_str(const char* name);

// Names the calling thread for debuggers and process lists (first 15 bytes on Linux).
void set_current_thread_name(const std::string& name);

// --- Identifiers of the computer (device fingerprint). Each gives the empty text when the
// --- platform does not tell it; none throws.

// The operating system's name: "Windows" on Windows, uname's system name elsewhere ("Linux").
std::string system_name();
// The operating system's one-line description of itself: system name, release and version.
std::string platform_description();
// The computer's network host name.
std::string host_name();
// The machine type: uname's machine ("x86_64") on POSIX; on Windows the processor
// architecture of the system ("AMD64", "ARM64"), as the environment names it.
std::string machine_name();
// The processor description: /proc/cpuinfo's first "model name" (or "Processor"/"cpu model")
// on Linux, the CPU brand string on macOS, "PROCESSOR_IDENTIFIER" on Windows.
std::string processor_description();
// Windows: the registry value "MachineGuid" of HKLM\SOFTWARE\Microsoft\Cryptography in the
// 64-bit view, untrimmed. Elsewhere: empty.
std::string win_machine_guid_raw();

// Runs `command_line` through the system's command shell (/bin/sh -c; cmd.exe /c on Windows),
// capturing standard output and discarding standard error. Returns the captured bytes when the
// command ran and exited with status 0; nothing when it could not be started, failed, or did
// not end within `time_limit` (it is then killed with the processes it started). Blocks the
// calling thread for at most about `time_limit`.
std::optional<std::string> run_shell_command(const std::string& command_line,
                                             std::chrono::milliseconds time_limit);

// The calling thread's stack as text lines, innermost first, the `skip` innermost frames
// (besides this function) left out; empty when the platform gives no cheap stack trace.
std::vector<std::string> stack_trace_lines(int skip);

}  // namespace kestrune::platform
