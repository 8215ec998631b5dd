/*
 * Runs programs for end-to-end tests and manages their temporary files. run_program builds the
 * child's environment from the test's own, then NO_COLOR, then the caller's overrides. It runs the
 * child through process::run_captured and maps the wait status to an exit code. run_cli and shell
 * wrap it. temp_dir records every directory it makes, so a single atexit handler removes them all.
 */
#include "tests/support/run_cli.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/process.h"

extern char** environ;

namespace zor::testing {

std::string cli_path() {
    // With ZOR_CLI unset, the bare name zor-cli is used.
    const char* path = std::getenv("ZOR_CLI");
    return path != nullptr ? path : "zor-cli";
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // Entries without '=' are skipped; the map keeps one value per name.
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Set before the overrides are applied, so options.env can change or remove it.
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
    process::Command command{program, args, true, std::move(env_strings), options.cwd};
    auto output = process::run_captured(command, options.stdin_text);
    RunResult result;
    // If the program cannot be run, the test fails and the result keeps status -1 with empty
    // output.
    if (!output) {
        ADD_FAILURE() << "cannot run " << program << ": " << output.error().display();
        return result;
    }
    result.out = std::move(output->out);
    result.err = std::move(output->err);
    const int status = output->status;
    // A child ended by a signal reports 128 plus its number, as shells do; SIGKILL (9) gives 137.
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
        // JSON log lines, those starting with '{' that hold a timestamp key, are dropped as well.
        if (!line.empty() && line.front() == '{' && line.find("\"timestamp\"") != std::string::npos)
            continue;
        kept += line + "\n";
    }
    return kept;
}

namespace {
std::vector<std::filesystem::path>& made_dirs() {
    static std::vector<std::filesystem::path> dirs;
    // This lambda runs once, on the first use, so the cleanup handler is registered before any
    // directory is recorded.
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
    // Only directories that were made are recorded for removal at exit.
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
    // Rewinds so that reads through fd() start at the beginning of the content.
    lseek(fd_, 0, SEEK_SET);
}

TempFile::~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

void write_file(const std::string& path, const std::string& content) {
    // The parent directories are made first, because the ofstream cannot create them.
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
