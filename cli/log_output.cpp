/*
 * Formats and writes log events for the command line. log_options_from_environment reads ZOR_LOG
 * directives into a LogFilter, ZOR_LOG_FORMAT into the human or JSON form, and NO_COLOR into the
 * colour switch. init_tracing or log_to_standard_error installs a static LineSink on standard
 * output or standard error. The sink answers enabled from the filter and writes each event as one
 * line built by format_event, under a mutex so lines from different threads do not interleave.
 */
#include "cli/log_output.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/json_writer.h"
#include "common/text.h"

namespace zor::cli {

namespace {

// Sets `out` to the level ("off" is no level) and tells whether the text names one.
bool parse_level(std::string_view text, std::optional<log::Level>& out) {
    // Matched after lower-casing; "off" is handled before this table and clears the level instead.
    static constexpr std::pair<std::string_view, log::Level> kLevels[] = {
        {"trace", log::Level::Trace}, {"debug", log::Level::Debug}, {"info", log::Level::Info},
        {"warn", log::Level::Warn},   {"error", log::Level::Error},
    };
    std::string lower(text);
    // Lower-cased byte by byte through unsigned char, so "WARN" and "Warn" both match.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "off") {
        out.reset();
        return true;
    }
    for (auto [name, level] : kLevels) {
        if (lower == name) {
            out = level;
            return true;
        }
    }
    return false;
}

// Non-empty, and only letters, digits, '_', ':' and '-': "a::b" is valid, while "a.b" and "a b"
// are not.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) {
            return false;
        }
    }
    return true;
}

// Error, and any value outside the listed cases, fall through to "ERROR".
const char* level_name(log::Level level) {
    switch (level) {
        case log::Level::Trace:
            return "TRACE";
        case log::Level::Debug:
            return "DEBUG";
        case log::Level::Info:
            return "INFO";
        case log::Level::Warn:
            return "WARN";
        case log::Level::Error:
            break;
    }
    return "ERROR";
}

// One escape sequence per level; Error and any unlisted value fall through to the last one.
const char* level_color(log::Level level) {
    switch (level) {
        case log::Level::Trace:
            return "\x1b[35m";
        case log::Level::Debug:
            return "\x1b[34m";
        case log::Level::Info:
            return "\x1b[32m";
        case log::Level::Warn:
            return "\x1b[33m";
        case log::Level::Error:
            break;
    }
    return "\x1b[31m";
}

std::string value_text(const log::Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                // Field values may come from files (a package's compiler version): a control
                // character must not colour the terminal or start a line of its own.
                return text::escaped(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else {
                // Remaining alternatives use fmt's default formatting.
                return fmt::format("{}", v);
            }
        },
        value);
}

void write_value(json::Writer& json, const log::Value& value) {
    std::visit([&json](const auto& v) { json.value(v); }, value);
}

// The JSON form of an event. "fields" holds every name once, where it first appears, with the
// value given last: a field cannot add a second "message" (or a second anything) to the object.
std::string json_event(std::string_view timestamp, log::Level level, std::string_view message,
                       std::initializer_list<log::Field> fields) {
    // Returns the last field with that name, or null when none has it, so a repeated field's final
    // value wins.
    auto last_named = [&](std::string_view name) -> const log::Field* {
        const log::Field* last = nullptr;
        for (const auto& field : fields)
            if (field.name == name) last = &field;
        return last;
    };
    std::string out;
    json::Writer json(out, json::Layout::Compact);
    json.begin_object();
    json.member("timestamp", timestamp);
    json.member("level", level_name(level));
    json.key("fields");
    json.begin_object();
    json.key("message");
    // A field named message replaces the event's message rather than adding a key. With message
    // "x" and field message="y", the JSON holds "y".
    if (const log::Field* field = last_named("message")) {
        write_value(json, field->value);
    } else {
        json.value(message);
    }
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string_view name = it->name;
        // Skips "message", written above, and any name already met earlier. For fields a=1, b=2,
        // a=3 the keys are a then b, and a holds 3.
        if (name == "message" ||
            std::any_of(fields.begin(), it, [&](const auto& f) { return f.name == name; }))
            continue;
        json.key(name);
        write_value(json, last_named(name)->value);
    }
    json.end_object();
    json.end_object();
    return out;
}

std::string utc_now() {
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    // Microseconds left over after whole seconds, 0 to 999999, printed with six digits.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
    // The seconds part goes through fmt's chrono formatting of system_clock time, followed by the
    // fraction and Z.
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", seconds, micros);
}

}  // namespace

bool LineSink::enabled(std::string_view target, log::Level level) const {
    return options_.filter.enabled(target, level);
}

void LineSink::write(std::string_view, log::Level level, std::string_view message,
                     std::initializer_list<log::Field> fields) {
    // The line is built outside the lock; only the write and the flush are serialised.
    std::string line = format_event(options_, utc_now(), level, message, fields);
    line += '\n';
    std::lock_guard lock(mutex_);
    // Flushed after each line, so every event is visible at once even on a buffered stream.
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

bool LogFilter::enabled(std::string_view target, log::Level level) const {
    auto it = targets.find(target);
    // The lookup is exact: a target named in the directives uses its own threshold, even when that
    // is off, and every other target uses the default.
    const std::optional<log::Level>& threshold = it != targets.end() ? it->second : default_level;
    // An empty threshold, as set by "off", lets no level through.
    return threshold.has_value() && level >= *threshold;
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
    LogFilter filter;
    bool any = false;
    // Directives are separated by commas, trimmed of spaces, and empty ones are skipped. "info,
    // zor::dev=debug," gives default Info and one target.
    while (!directives.empty()) {
        auto comma = directives.find(',');
        std::string_view d = directives.substr(0, comma);
        directives =
            comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
        while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
        while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
        if (d.empty()) continue;
        auto eq = d.find('=');
        if (eq == std::string_view::npos) {
            std::optional<log::Level> level;
            if (parse_level(d, level)) {
                // A bare level sets the default, and a later bare level replaces an earlier one.
                filter.default_level = level;
            } else if (valid_target(d)) {
                filter.targets[std::string(d)] = log::Level::Trace;  // a bare target: everything
            } else {
                return std::nullopt;
            }
        } else {
            auto target = d.substr(0, eq);
            std::optional<log::Level> level;
            // "dev=off" is valid and silences that target, but "dev=loud" or "=info" rejects the
            // whole string.
            if (!valid_target(target) || !parse_level(d.substr(eq + 1), level)) return std::nullopt;
            filter.targets[std::string(target)] = level;
        }
        any = true;
    }
    // A string of only commas and spaces names nothing and is rejected like a malformed one.
    if (!any) return std::nullopt;
    return filter;
}

LogOptions log_options_from_environment() {
    LogOptions options;
    if (const char* directives = std::getenv("ZOR_LOG")) {
        // An unparsable ZOR_LOG is ignored and the filter LogOptions starts with is kept.
        if (auto filter = LogFilter::parse(directives)) options.filter = std::move(*filter);
    }
    const char* form = std::getenv("ZOR_LOG_FORMAT");
    options.form =
        form != nullptr && std::string_view(form) == "json" ? LogForm::Json : LogForm::Human;
    const char* no_color = std::getenv("NO_COLOR");
    // Colour stays on unless NO_COLOR is set to a non-empty value; an empty NO_COLOR keeps it.
    options.color = no_color == nullptr || *no_color == '\0';
    return options;
}

std::string format_event(const LogOptions& options, std::string_view timestamp, log::Level level,
                         std::string_view message, std::initializer_list<log::Field> fields) {
    // The JSON form never carries colour; the colour switch applies only to the human form.
    if (options.form == LogForm::Json) return json_event(timestamp, level, message, fields);
    std::string out;
    if (options.color) {
        // The level name is right-aligned in five columns, so "INFO" becomes " INFO". Each styled
        // piece is wrapped in escape sequences ending in a reset.
        out = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m {}", timestamp, level_color(level),
                          level_name(level), message);
        for (const auto& field : fields) {
            fmt::format_to(std::back_inserter(out), " \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}",
                           field.name, value_text(field.value));
        }
    } else {
        // The same layout without escapes, for example "TIMESTAMP  INFO started n=3".
        out = fmt::format("{} {:>5} {}", timestamp, level_name(level), message);
        for (const auto& field : fields) {
            fmt::format_to(std::back_inserter(out), " {}={}", field.name, value_text(field.value));
        }
    }
    return out;
}

void init_tracing() {
    // A function-local static, built on the first call and living until exit, so the pointer
    // handed to set_sink stays valid.
    static LineSink sink(log_options_from_environment(), stdout);
    log::set_sink(&sink);
}

void log_to_standard_error() {
    // A separate static from init_tracing's, writing to standard error.
    static LineSink sink(log_options_from_environment(), stderr);
    log::set_sink(&sink);
}

}  // namespace zor::cli
