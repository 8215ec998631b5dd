#include <cstdio>
#include <variant>

#include "cli/args.h"
#include "cli/error_report.h"
#include "cli/handlers.h"
#include "cli/tracing.h"
#include "common/log.h"

int main(int argc, char** argv) {
    using namespace zor::cli;
    init_tracing();
    auto parsed = parse_arguments(argc, argv);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    auto result = dispatch(std::get<Arguments>(parsed).command);
    std::fflush(stdout);
    if (!result) {
        std::fputs(format_error_report(result.error()).c_str(), stderr);
        return 1;
    }
    zor::log::info("zor_stack", "command completed");
    return 0;
}
