#include "tests/support/run_cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace zor::testing {

std::string cli_path() {
    const char* path = std::getenv("ZOR_CLI");
    return path != nullptr ? path : "zor-cli";
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["NO_COLOR"] = "1";
    for (const auto& [name, value] : options.env) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    RunResult result;
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "cannot start " << program << ": " << rc;
        return result;
    }
    // Feed standard input and drain both outputs together so no pipe fills up.
    std::size_t written = 0;
    int in_fd = in[1];
    if (options.stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                         {err_open ? err[0] : -1, POLLIN, 0},
                         {in_fd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) break;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
        if (in_fd >= 0 && fds[2].revents != 0) {
            ssize_t n = write(in_fd, options.stdin_text.data() + written,
                              options.stdin_text.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n <= 0 || written == options.stdin_text.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult run_cli(const std::vector<std::string>& args, const RunOptions& options) {
    return run_program(cli_path(), args, options);
}

std::string report_lines(const std::string& out) {
    static const std::regex log_line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z +(TRACE|DEBUG|INFO|WARN|ERROR) .*$)");
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line)) {
        if (std::regex_match(line, log_line)) continue;
        if (!line.empty() && line.front() == '{' && line.find("\"timestamp\"") != std::string::npos)
            continue;
        kept += line + "\n";
    }
    return kept;
}

namespace {
std::vector<std::filesystem::path>& made_dirs() {
    static std::vector<std::filesystem::path> dirs;
    static const bool registered = [] {
        std::atexit([] {
            std::error_code ec;
            for (const auto& d : made_dirs()) std::filesystem::remove_all(d, ec);
        });
        return true;
    }();
    (void)registered;
    return dirs;
}
}  // namespace

std::string temp_dir() {
    auto& dirs = made_dirs();
    std::string pattern = (std::filesystem::temp_directory_path() / "zor-test-XXXXXX").string();
    char* dir = mkdtemp(pattern.data());
    if (dir == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    dirs.push_back(dir);
    return dir;
}

TempFile::TempFile(std::string_view content) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zor-file-XXXXXX").string();
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return;
    }
    path_ = pattern;
    EXPECT_EQ(write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    lseek(fd_, 0, SEEK_SET);
}

TempFile::~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f << content;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string shell(const std::string& command) {
    auto result = run_program("/bin/sh", {"-c", command});
    EXPECT_EQ(result.status, 0) << command << "\n" << result.err;
    return result.out;
}

}  // namespace zor::testing
