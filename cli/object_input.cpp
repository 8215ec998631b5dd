#include "cli/object_input.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/error_report.h"
#include "common/fs.h"

namespace zor::cli {

namespace {

// A mapped input and the whole report to print if its pages go missing.
struct Watched {
    const std::byte* begin;
    std::size_t size;
    std::string report;
};

// The inputs mapped now. Objects are read on the thread that opened them, so the handler never
// runs while this list changes.
std::vector<Watched> watched;
struct sigaction previous_action {};

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const auto* address = static_cast<const std::byte*>(info->si_addr);
    for (const Watched& input : watched) {
        if (address >= input.begin && address - input.begin < static_cast<long>(input.size)) {
            // Only async-signal-safe calls from here on; buffered output is dropped.
            std::size_t done = 0;
            while (done < input.report.size()) {
                ssize_t n =
                    ::write(STDERR_FILENO, input.report.data() + done, input.report.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::_exit(1);
        }
    }
    // Not one of our inputs: whatever handled the signal before decides.
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction != nullptr) {
            previous_action.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        previous_action.sa_handler(signal);
        return;
    }
    ::signal(SIGBUS, SIG_DFL);  // the faulting access repeats and ends the process
}

void watch(const std::byte* begin, std::size_t size, const std::filesystem::path& path) {
    if (size == 0) return;
    if (watched.empty()) {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previous_action);
    }
    watched.push_back({begin, size,
                       format_error_report(Error::msg("the file was shortened while it was read")
                                               .context("read " + path.string()))});
}

void unwatch(const std::byte* begin) {
    std::erase_if(watched, [begin](const Watched& input) { return input.begin == begin; });
    if (watched.empty()) ::sigaction(SIGBUS, &previous_action, nullptr);
}

}  // namespace

ObjectInput::~ObjectInput() {
    // A moved-from input holds no mapping any more.
    if (mapped_ && mapping_.size() != 0) unwatch(mapping_.bytes().data());
}

std::expected<ObjectInput, Error> ObjectInput::open(const std::filesystem::path& path,
                                                    std::size_t read_limit) {
    const std::string context = "read " + path.string();
    // One descriptor for both ways: a pipe opened twice could lose what its writer sent.
    auto fd = fs::open_read(path);
    if (!fd) return std::unexpected(Error(fd.error()).context(context));
    ObjectInput input;
    auto mapping = Mapping::map_file(fd->get());
    if (mapping) {
        input.mapping_ = std::move(*mapping);
        input.mapped_ = true;
        watch(input.mapping_.bytes().data(), input.mapping_.size(), path);
        return input;
    }
    if (mapping.error().code() != ENODEV) {
        return std::unexpected(Error(mapping.error()).context(context));
    }
    auto bytes = fs::read_all(fd->get(), read_limit);
    if (!bytes) {
        if (bytes.error().code() == EFBIG) {
            return std::unexpected(
                Error::msg(
                    fmt::format("input is longer than {} bytes, more than an ELF32 object can use",
                                read_limit))
                    .context(context));
        }
        return std::unexpected(Error(bytes.error()).context(context));
    }
    input.read_ = std::move(*bytes);
    return input;
}

}  // namespace zor::cli
