// A tool run as a child process with its standard output and error on pipes, for the tests of
// the command-line tools. POSIX only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// posix_spawn is given this process's environment, so the child inherits settings such as
// KESTRUNE_CREDENTIAL_STORE.
extern char** environ;

namespace kestrune::testing {

class ChildProcess {
public:
    // Standard output and error go to two pipes. The child gets the write ends as fds 1 and 2 and
    // closes its copies of the read ends. If a pipe cannot be made, pid_ stays -1 and started() is
    // false.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        std::vector<char*> args;
        // The const_cast only matches posix_spawn's argument type. The pointers stay valid while
        // `argv` lives, which covers the call.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawn does not search PATH, so args[0] must be a full path, as bin() gives.
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        // The write ends are closed in this process above, so a read on these ends returns 0 once
        // every copy in the child is closed.
        out_ = out[0];
        err_ = err[0];
    }
    ~ChildProcess() {
        // A child that wait() has not reaped is killed and then reaped. This way no test leaves a
        // running tool or a zombie behind.
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int sig) { ::kill(pid_, sig); }

    // The next line of standard output (without its line break), or nothing by the deadline.
    std::optional<std::string> out_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return line(out_, out_buf_, timeout);
    }
    // Standard error up to now plus whatever arrives within `timeout`.
    std::string err_text(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
        // With the default zero timeout, only what is already in the pipe is read; nothing is
        // waited for.
        drain(err_, err_buf_, timeout);
        return err_buf_;
    }
    // Waits for standard error to contain `part`.
    bool err_has(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // err_buf_ keeps all text read so far, so a part that arrived earlier is found at once.
        // Otherwise it reads in slices of at most 50 ms until the deadline.
        while (err_buf_.find(part) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            drain(err_, err_buf_, std::min(left, std::chrono::milliseconds(50)));
        }
        return true;
    }

    // The exit code, or nothing when the process has not ended by the deadline (or was killed).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // A child killed by a signal is reported as 128 plus the signal number, as shells
                // do: SIGKILL (9) gives 137.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_code_;
            }
            // The deadline is checked after waitpid, so a child that ended just at the deadline is
            // still reported.
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            // Keep the pipes flowing so that the child never blocks on a full one.
            drain(out_, out_buf_, std::chrono::milliseconds(0));
            // Standard output is read without waiting. The 10 ms poll on standard error sets the
            // pace of the loop.
            drain(err_, err_buf_, std::chrono::milliseconds(10));
        }
    }

private:
    // The first poll waits up to `timeout`. After data arrives, wait_ms becomes 0, so it reads
    // only what is already there. End of file or an error stops it.
    static void drain(int fd, std::string& buf, std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        int wait_ms = static_cast<int>(timeout.count());
        while (::poll(&p, 1, wait_ms) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
            wait_ms = 0;
        }
    }
    // Lines already in the buffer are returned before anything more is read, so lines read during
    // wait() or earlier calls are not lost. End of file gives nothing, even if a partial line is
    // buffered.
    static std::optional<std::string> line(int fd, std::string& buf, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            // A poll that times out or is interrupted goes back to recompute the time left, which
            // ends the loop at the deadline.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
    // This is set only when waitpid has reaped the child. The destructor then leaves the pid
    // alone.
    std::optional<int> exit_code_;
};

// KESTRUNE_BIN_DIR is a compile-time macro; the result is the full path posix_spawn needs.
inline std::string bin(const std::string& name) { return std::string(KESTRUNE_BIN_DIR) + "/" + name; }

}  // namespace kestrune::testing
