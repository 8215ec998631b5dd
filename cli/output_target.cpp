/*
 * Chooses and writes a command's output target. Writes to "-" go straight to descriptor 1. Any
 * other path opens as an OutputFile, whose write is kept only if commit succeeds; before that, the
 * output's folder is swept once per process for stale temporaries. is_standard_output compares
 * paths with standard output by device and inode, and refuse_output_over_input compares
 * regular-file ids of the output and each input.
 */
#include "cli/output_target.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>

namespace zor::cli {

namespace {

// A temporary untouched for this long, that no writer holds locked, was left by a run that was
// killed. The age only guards the instant between a temporary's creation and its lock, and a
// file system without locks.
constexpr std::chrono::seconds kStaleTemporary{60};

// Two descriptors name the same file when device and inode match; if either fstat fails, the
// answer is false.
bool same_open_file(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Once a folder a run: host-run may write many outputs into one.
void sweep_folder_of(const Path& output) {
    // Static and shared by every call: the set records folders already swept, and the mutex guards
    // it across threads.
    static std::mutex mutex;
    static std::set<Path> swept;
    // Links are followed first, so the folder swept is the one holding the real target; if that
    // fails, nothing is swept.
    auto target = fs::follow_links(output);
    if (!target) return;
    Path folder = target->parent_path();
    std::lock_guard lock(mutex);
    if (swept.insert(folder).second) fs::sweep_stale_temporaries(folder, kStaleTemporary);
}

}  // namespace

// "-" counts at once; otherwise the path must name one of our descriptors that is descriptor 1 or
// open on the same file.
bool is_standard_output(const Path& output) {
    if (output == "-") return true;
    auto fd = fs::own_descriptor(output);
    return fd && (*fd == STDOUT_FILENO || same_open_file(*fd, STDOUT_FILENO));
}

bool writes_to_standard_output(const Command& command) {
    return std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, HostRun>) {
                for (const auto& [name, path] : c.output) {
                    if (is_standard_output(path)) return true;
                }
                return false;
            } else if constexpr (requires { c.output; }) {
                return is_standard_output(c.output);
            } else {
                return false;
            }
        },
        command);
}

std::expected<fs::OutputFile, OsError> open_output(const Path& output) {
    if (output == "-") return fs::OutputFile::open_descriptor(STDOUT_FILENO);
    // Paths that name our own descriptors skip the sweep, because they are not written through a
    // temporary in a folder.
    if (!fs::own_descriptor(output)) sweep_folder_of(output);
    return fs::OutputFile::open(output);
}

std::expected<void, OsError> write_output(const Path& output, std::span<const std::byte> bytes) {
    auto file = open_output(output);
    if (!file) return std::unexpected(file.error());
    auto written =
        file->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // A failed write returns before commit, so the target is left as it was.
    if (!written) return written;
    return file->commit();
}

std::expected<void, OsError> write_output(const Path& output, std::string_view bytes) {
    return write_output(output, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<void, Error> refuse_output_over_input(const Path& output,
                                                    std::span<const Path> inputs) {
    // For "-" the id comes from standard output's descriptor; if that is not a regular file, there
    // is no id and nothing is refused.
    const auto written =
        output == "-" ? fs::regular_file_id(STDOUT_FILENO) : fs::regular_file_id(output);
    if (!written) return {};
    for (const Path& input : inputs) {
        // An input with no id never equals written, which holds a value here.
        if (fs::regular_file_id(input) == written) {
            return std::unexpected(Error::msg(fmt::format(
                "refusing to write {}: it is the input {}", output.string(), input.string())));
        }
    }
    return {};
}

}  // namespace zor::cli
