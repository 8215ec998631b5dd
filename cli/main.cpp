#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <variant>

#include "cli/args.h"
#include "cli/error_report.h"
#include "cli/handlers.h"
#include "cli/log_output.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"

namespace {

int fail(const zor::Error& error) {
    std::fputs(zor::cli::format_error_report(error).c_str(), stderr);
    return 1;
}

zor::Error output_error(int code) {
    return zor::Error(zor::OsError(code)).context("cannot write to standard output");
}

// Everything written to standard output has reached it, or the run fails: a lost report must
// not end with status 0.
int flush_output() {
    // A write that failed earlier left its errno, unless something failed since.
    int earlier = errno;
    if (std::fflush(stdout) != 0) return fail(output_error(errno));
    if (std::ferror(stdout)) return fail(output_error(earlier != 0 ? earlier : EIO));
    return 0;
}

// A standard stream that is closed would be reused by the next file the program opens. Hold
// its number with a descriptor that refuses writes, so output to it fails instead.
void hold_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            zor::fs::UniqueFd null(::open("/dev/null", O_RDONLY));
            // Opened onto the free number itself (the lowest free one), it stays open there.
            if (null.get() == fd) {
                (void)null.release();
            } else if (null.get() >= 0) {
                ::dup2(null.get(), fd);
            }
        }
    }
}

int run(int argc, char** argv) {
    using namespace zor::cli;
    init_tracing();
    auto parsed = parse_arguments(argc, argv);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        if (int failed = flush_output()) return failed;
        return exit->status;
    }
    auto result = dispatch(std::get<Arguments>(parsed).command);
    if (!result) {
        std::fflush(stdout);
        return fail(result.error());
    }
    zor::log::info(zor::log::target::stack, "command completed");
    return flush_output();
}

}  // namespace

int main(int argc, char** argv) {
    hold_closed_standard_streams();
    // Nothing below may end the program with an uncaught exception: the failures that do not
    // come back as error values (memory exhausted, a write to standard output failing inside
    // the formatting library) are reported the same way as handler errors.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail(zor::Error(zor::OsError(ENOMEM)));
    } catch (const std::system_error& e) {
        if (std::ferror(stdout)) return fail(output_error(e.code().value()));
        return fail(zor::Error::msg(e.what()));
    } catch (const std::exception& e) {
        return fail(zor::Error::msg(e.what()));
    }
}
