/*
 * Starts programs with posix_spawn or posix_spawnp and waits for them, either with the caller's
 * descriptors as standard streams or with all three streams on pipes that this side drains. spawn
 * builds argv and envp from a Command, queues dup2 and chdir actions, and returns a Child that
 * owns the pid. Child::wait reaps the child, and a Child dropped unwaited kills and reaps it
 * instead. run_captured makes three close-on-exec pipes, spawns, closes the child's ends and then
 * polls, reading both outputs and writing the input in non-blocking chunks until all three ends
 * close; only then does it wait. describe_wait_status turns a wait status into text.
 */
#include "common/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "common/fs.h"
#include "common/sigpipe.h"

extern char** environ;

namespace zor::process {

namespace {

// Owns the file actions of one spawn; ok_ records whether init succeeded, and only then is the
// object destroyed.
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

// A started child. One dropped before it was waited for (an error cut the run short) is killed
// and reaped: it neither runs on unowned nor stays a zombie.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    // The moved-from Child gets -1, so only one owner kills or waits for the pid.
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Retries only on EINTR; any other failure ends the loop.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // Waits for the child to end: its wait status.
    std::expected<int, OsError> wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno == EINTR) continue;
            pid_ = -1;  // not ours to wait for (or kill) any more
            return std::unexpected(OsError::last());
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_;
};

// Builds an argv/envp-style array: one pointer into each string's buffer, then the terminating
// null. The pointers point into `strings`, so it must outlive the array and must not be resized
// while the array is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Returns an error, with no process left behind, if an action cannot be queued or the spawn fails.
std::expected<Child, OsError> spawn(const Command& command, const StdStreams& streams) {
    std::vector<std::string> args;
    args.reserve(command.args.size() + 1);
    // argv[0] is the program path itself; Command::args follow it.
    args.push_back(command.program.string());
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = pointers(args);
    // envp is built even when env is absent (then it holds just the null pointer), but it is
    // passed only when env is set.
    std::vector<std::string> env_strings = command.env.value_or(std::vector<std::string>{});
    std::vector<char*> envp = pointers(env_strings);

    SpawnActions actions;
    if (!actions.ok()) return std::unexpected(OsError(ENOMEM));
    // Each descriptor given is duplicated onto 0, 1 or 2 in the child; -1 leaves that stream as
    // inherited. The source may be close-on-exec: dup2 clears that flag on the copy.
    const std::pair<int, int> redirects[] = {{streams.in, 0}, {streams.out, 1}, {streams.err, 2}};
    for (auto [fd, target] : redirects) {
        if (fd < 0) continue;
        int rc = posix_spawn_file_actions_adddup2(actions.get(), fd, target);
        if (rc != 0) return std::unexpected(OsError(rc));
    }
    // An empty cwd queues no chdir, so the child starts where the parent is.
    if (!command.cwd.empty()) {
        int rc = posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd.c_str());
        if (rc != 0) return std::unexpected(OsError(rc));
    }
    char** env = command.env ? envp.data() : environ;
    pid_t pid = 0;
    // glibc reports a failed exec (a missing or non-executable program) here, not as an exit.
    int rc = command.search_path
                 ? posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), env)
                 : posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), env);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) return std::unexpected(OsError(rc));
    return Child(pid);
}

struct Pipe {
    fs::UniqueFd read;
    fs::UniqueFd write;
};

// Both ends close on exec, so in the child only the dup2 copies on 0, 1 and 2 survive and no other
// pipe end reaches it.
std::expected<Pipe, OsError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OsError::last());
    return Pipe{fs::UniqueFd(fds[0]), fs::UniqueFd(fds[1])};
}

}  // namespace

std::expected<int, OsError> run(const Command& command, const StdStreams& streams) {
    auto child = spawn(command, streams);
    if (!child) return std::unexpected(child.error());
    return child->wait();
}

// An early return after the spawn drops the Child, which kills and reaps it, and the UniqueFd
// members close every pipe end.
std::expected<Output, OsError> run_captured(const Command& command, std::string_view input) {
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    auto child = spawn(command, {in->read.get(), out->write.get(), err->write.get()});
    if (!child) return std::unexpected(child.error());
    // The child holds its own copies; ours would keep its outputs from ever ending.
    in->read.reset();
    out->write.reset();
    err->write.reset();
    // From here to_child is the only writable end of the input pipe; resetting it gives the child
    // end of input.
    fs::UniqueFd to_child = std::move(in->write);
    // Written as room appears: a blocking write of the whole input could wait on a child
    // that waits for us to read its output.
    if (input.empty() || ::fcntl(to_child.get(), F_SETFL, O_NONBLOCK) != 0) to_child.reset();
    // Made after the spawn, so the child does not inherit a blocked SIGPIPE.
    SigpipeBlocked no_sigpipe;

    Output result;
    // sources[i] and sinks[i] pair with fds[i] for i = 0 (output) and 1 (error).
    fs::UniqueFd* sources[] = {&out->read, &err->read};
    std::string* sinks[] = {&result.out, &result.err};
    char buf[1 << 16];
    // Runs until both outputs reached end of file and the input end was closed.
    while (out->read.get() >= 0 || err->read.get() >= 0 || to_child.get() >= 0) {
        // poll skips the negative descriptors of ends already closed.
        pollfd fds[] = {{out->read.get(), POLLIN, 0},
                        {err->read.get(), POLLIN, 0},
                        {to_child.get(), POLLOUT, 0}};
        // A timeout of -1 waits without limit; EINTR only repeats the poll.
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::last());
        }
        for (int i = 0; i < 2; ++i) {
            // revents also carries POLLHUP or POLLERR, so a hung-up output is read as well, and
            // the read of 0 that follows marks its end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            auto n = fs::read_some(fds[i].fd, buf);
            if (!n) return std::unexpected(n.error());
            // reset leaves get() at -1, which takes this stream out of the loop condition and out
            // of later polls.
            if (*n == 0) {
                sources[i]->reset();
            } else {
                sinks[i]->append(buf, *n);
            }
        }
        if (fds[2].fd < 0 || fds[2].revents == 0) continue;
        // Offers everything left; a non-blocking pipe takes only what fits and n tells how much,
        // so a large input goes over many turns with the outputs drained in between.
        ssize_t n = ::write(to_child.get(), input.data(), input.size());
        // EAGAIN means the pipe filled up again; the next poll waits for room.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        // Done, or the child closed its input (EPIPE): it gets no more.
        if (n < 0 || input.empty()) to_child.reset();
    }
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    return result;
}

std::string describe_wait_status(int status) {
    const auto signal_name = [](int sig) {
        // sigabbrev_np gives the name without "SIG", or null for a number with no name; the number
        // is then printed alone.
        const char* abbrev = sigabbrev_np(sig);
        return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : std::string();
    };
    // Example: status 0x300 is an exit with code 3, giving "exit status: 3".
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string name = signal_name(sig);
        std::string text = name.empty() ? fmt::format("signal: {}", sig)
                                        : fmt::format("signal: {} ({})", sig, name);
        // Example: 0x8b is signal 11 with the core bit 0x80 set, giving "signal: 11 (SIGSEGV)
        // (core dumped)".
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

}  // namespace zor::process
