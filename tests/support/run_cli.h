#pragma once
// Runs the real zor-cli binary (or any program) and captures what it printed, for end-to-end
// tests. The binary is the one named by ZOR_CLI, which ctest sets for every test.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zor::testing {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunOptions {
    // Variables to set (a value) or remove (nullopt) on top of the test's own environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdin_text;
    std::string cwd;
};

// The zor-cli under test.
std::string cli_path();

// Runs `program` with `args`; logs are plain (NO_COLOR=1) unless the options say otherwise.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Runs zor-cli with `args`.
RunResult run_cli(const std::vector<std::string>& args, const RunOptions& options = {});

// Standard output without log lines (lines holding " INFO ", " DEBUG ", ... after a timestamp).
std::string report_lines(const std::string& out);

// A fresh directory under the test temporary directory, removed at exit of the process.
std::string temp_dir();

// A temporary regular file holding `content`, open for reading and writing at offset 0;
// closed and removed when dropped.
class TempFile {
  public:
    explicit TempFile(std::string_view content);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
};

// Writes `content` to `path` (binary), creating parent directories.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// Runs a shell command line and returns its standard output; fails the test if it fails.
std::string shell(const std::string& command);

}  // namespace zor::testing
