#include "core/platform.h"

#include <pthread.h>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

extern char** environ;

namespace kestrune::platform {

std::filesystem::path executable_path() {
    std::error_code ec;
#if defined(__APPLE__)
    // Good enough for a development build on macOS.
    auto p = std::filesystem::current_path(ec);
#else
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
    return ec ? std::filesystem::path() : p;
}

void set_current_thread_name(const std::string& name) {
#if defined(__APPLE__)
    pthread_setname_np(name.substr(0, 63).c_str());
#elif defined(__linux__)
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
    (void)name;
#endif
}

std::string getenv_str(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string system_name() {
    struct utsname u {};
    return uname(&u) == 0 ? std::string(u.sysname) : std::string();
}

std::string platform_description() {
    struct utsname u {};
    if (uname(&u) != 0) return {};
    return std::string(u.sysname) + " " + u.release + " " + u.version;
}

std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return std::string(buf);
}

std::string machine_name() {
    struct utsname u {};
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

std::string processor_description() {
#if defined(__APPLE__)
    char buf[256] = {};
    size_t len = sizeof buf - 1;
    if (sysctlbyname("machdep.cpu.brand_string", buf, &len, nullptr, 0) != 0) return {};
    return std::string(buf);
#else
    // x86 names the processor "model name"; other architectures use other keys, in this order
    // of preference.
    static const char* const KEYS[] = {"model name", "Processor", "cpu model", "cpu"};
    std::ifstream in("/proc/cpuinfo");
    if (!in) return {};
    std::string found[std::size(KEYS)];
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        for (std::size_t k = 0; k < std::size(KEYS); ++k) {
            if (key == KEYS[k] && found[k].empty()) {
                const auto start = line.find_first_not_of(" \t", colon + 1);
                found[k] = start == std::string::npos ? std::string() : line.substr(start);
            }
        }
        if (!found[0].empty()) break;
    }
    for (const auto& f : found) {
        if (!f.empty()) return f;
    }
    return {};
#endif
}

std::string win_machine_guid_raw() { return {}; }

namespace {

// Closes a descriptor once, on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> run_shell_command(const std::string& command_line,
                                             std::chrono::milliseconds time_limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + time_limit;

    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    Fd read_end{fds[0]};
    Fd write_end{fds[1]};
    ::fcntl(read_end.fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(write_end.fd, F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::nullopt;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Own process group, so that a time-out kills the shell together with what it started;
    // default SIGPIPE and an empty signal mask whatever the calling process has set.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string cmd = command_line;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, cmd.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    ::close(write_end.fd);
    write_end.fd = -1;

    auto remaining_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return left.count() < 0 ? 0 : static_cast<int>(left.count());
    };
    auto kill_and_reap = [&] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };

    std::string out;
    char buf[4096];
    for (;;) {
        const int ms = remaining_ms();
        if (ms == 0) {
            kill_and_reap();
            return std::nullopt;
        }
        pollfd p{read_end.fd, POLLIN, 0};
        const int n = ::poll(&p, 1, ms);
        if (n < 0 && errno != EINTR) {
            kill_and_reap();
            return std::nullopt;
        }
        if (n <= 0) continue;
        const ssize_t got = ::read(read_end.fd, buf, sizeof buf);
        if (got > 0) {
            out.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;  // every writer has closed standard output
        } else if (errno != EINTR && errno != EAGAIN) {
            kill_and_reap();
            return std::nullopt;
        }
    }
    // Output is complete; the shell normally exits at once, but the limit still holds.
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return std::nullopt;
        if (remaining_ms() == 0) {
            kill_and_reap();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::vector<std::string> stack_trace_lines(int skip) {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    std::vector<std::string> lines;
    char** symbols = ::backtrace_symbols(frames, n);
    if (symbols == nullptr) return lines;
    for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) {
        std::string s = symbols[i];
        // glibc: "file(mangled+0xoff) [0xaddr]"; show the demangled name when there is one.
        const auto open = s.find('(');
        const auto plus = s.find('+', open == std::string::npos ? 0 : open);
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = s.substr(open + 1, plus - open - 1);
            int status = -1;
            char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            if (status == 0 && demangled != nullptr) {
                s = s.substr(0, open + 1) + demangled + s.substr(plus);
            }
            std::free(demangled);
        }
        lines.push_back(std::move(s));
    }
    std::free(symbols);
    return lines;
}

}  // namespace kestrune::platform
