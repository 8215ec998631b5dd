#pragma once
// Log output for a whole run: filter, form and destination.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"

namespace zor::cli {

// Per-target levels from directives such as "debug" or "info,zor_driver=trace".
struct LogFilter {
    std::optional<log::Level> default_level = log::Level::Info;  // nullopt: off
    std::map<std::string, std::optional<log::Level>, std::less<>> targets;

    bool enabled(std::string_view target, log::Level level) const;

    // nullopt when any directive does not parse.
    static std::optional<LogFilter> parse(std::string_view directives);
};

enum class LogForm { Human, Json };

struct LogOptions {
    LogFilter filter;
    LogForm form = LogForm::Human;
    bool color = true;
};

// The options the environment asks for: ZOR_LOG, ZOR_LOG_FORMAT and NO_COLOR.
LogOptions log_options_from_environment();

// One event as the line it is written as (without the line feed). `timestamp` is the UTC
// RFC 3339 time of the event.
std::string format_event(const LogOptions& options, std::string_view timestamp, log::Level level,
                         std::string_view message, std::initializer_list<log::Field> fields);

// Installs the process-wide log output on standard output; called once, first thing in main.
void init_tracing();

}  // namespace zor::cli
