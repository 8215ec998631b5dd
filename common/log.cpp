/*
 * Holds the process-wide sink pointer and passes each event through it. The pointer is atomic, so
 * set_sink and event may run on different threads.
 */
#include "common/log.h"

#include <atomic>

namespace zor::log {

namespace {
std::atomic<Sink*> current_sink{nullptr};
}

void set_sink(Sink* sink) {
    current_sink.store(sink);
}

bool enabled(std::string_view target, Level level) {
    Sink* sink = current_sink.load();
    return sink != nullptr && sink->enabled(target, level);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    // A single load means the enabled check and the write use the same sink, even if set_sink runs
    // in between.
    Sink* sink = current_sink.load();
    if (sink != nullptr && sink->enabled(target, level))
        sink->write(target, level, message, fields);
}

}  // namespace zor::log
