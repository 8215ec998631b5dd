/*
 * Runs an external tool through posix_spawn, optionally sending its standard output to a given
 * descriptor, then waits for it and turns anything but a clean zero exit into an error. That error
 * names the tool by the caller's label and describes the wait status. SpawnActions owns the spawn
 * file actions for one run. describe_wait_status gives the same wording whether the child exited,
 * was killed by a signal or was stopped.
 */
#include "elf/kernel_run.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zor::elf {

namespace {

// Owns one posix_spawn file-actions object and destroys it only if init succeeded. Copying is
// deleted so the destroy can never run twice on the same object.
class SpawnActions {
  public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// sigabbrev_np gives the name without its SIG prefix, or null for a number it does not know. The
// empty result tells callers to print the number alone, e.g. "signal: 9 (SIGKILL)" versus "signal:
// 200".
std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : std::string();
}

}  // namespace

// Checks exited, then signalled, then stopped. A status that matches none of them is printed raw
// in both decimal and hex, so no status is lost.
std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string name = signal_name(sig);
        std::string text = name.empty() ? fmt::format("signal: {}", sig)
                                        : fmt::format("signal: {} ({})", sig, name);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    if (WIFSTOPPED(status)) {
        int sig = WSTOPSIG(status);
        std::string name = signal_name(sig);
        return name.empty() ? fmt::format("stopped (not terminated) by signal: {}", sig)
                            : fmt::format("stopped (not terminated) by signal: {} ({})", sig, name);
    }
    return fmt::format("unrecognized wait status: {} {:#x}", status, status);
}

std::expected<void, ElfError> run(const ToolCommand& command, std::string_view label) {
    // posix_spawn wants mutable char* arguments, so they point into these owned copies. The copies
    // stay alive until the spawn returns. argv[0] is the program path, which also serves as the
    // executable path: posix_spawn does no PATH search.
    std::vector<std::string> strings;
    strings.reserve(command.args.size() + 1);
    strings.push_back(command.program.string());
    strings.insert(strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    SpawnActions actions;
    // A failed init is reported as ENOMEM.
    if (!actions.ok()) return std::unexpected(ElfError(OsError(ENOMEM)));
    // A negative descriptor leaves the child's standard output inherited from this process.
    if (command.stdout_fd >= 0) {
        int rc = posix_spawn_file_actions_adddup2(actions.get(), command.stdout_fd, 1);
        if (rc != 0) return std::unexpected(ElfError(OsError(rc)));
    }
    pid_t pid = 0;
    // glibc reports a failed exec (a missing or non-executable tool) here, not as an exit.
    int rc = posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(ElfError(OsError(rc)));

    int status = 0;
    // A signal that interrupts the wait only retries it; any other wait failure is reported with
    // the current errno.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(ElfError(OsError::last()));
    }
    // A nonzero exit, a signal or a stop all become a tool error, e.g. "cc exited with exit
    // status: 1".
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected(
        ElfError::tool(fmt::format("{} exited with {}", label, describe_wait_status(status))));
}

}  // namespace zor::elf
