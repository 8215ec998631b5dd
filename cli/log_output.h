#pragma once
// Log output for a whole run: filter, form and destination.

#include <cstdio>
#include <map>
#include <mutex>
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

// Writes each event as one line: whole, under a lock, so lines of several threads never mix,
// and flushed at once, so a line is out before the program goes on (and before a report line
// printed after it).
class LineSink final : public log::Sink {
  public:
    LineSink(LogOptions options, std::FILE* out) : options_(std::move(options)), out_(out) {}

    bool enabled(std::string_view target, log::Level level) const override;
    void write(std::string_view target, log::Level level, std::string_view message,
               std::initializer_list<log::Field> fields) override;

  private:
    LogOptions options_;
    std::FILE* out_;
    std::mutex mutex_;
};

// Installs the process-wide log output on standard output; called once, first thing in main.
void init_tracing();

// Sends the rest of the run's log lines to standard error, in the same form: for a command whose
// standard output carries what another program reads.
void log_to_standard_error();

}  // namespace zor::cli
