#pragma once
// Structured log events: a level, a fixed message and named fields, filtered per module target
// ("zor_package", "zor_driver", ...). The front end installs the output form once per run
// (init_tracing); until then, and in tests, events go nowhere.
//
//   zor::log::event(zor::log::Level::Debug, zor::log::target::package, "reconstructing tile image",
//                   {{"physical_tile", tile.physical_tile}, {"load_base", base}});
//
// Numbers are written as numbers in the JSON form; text values are displayed values.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zor::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The target each module's events carry, as filter directives name it: one spelling per module.
namespace target {
inline constexpr std::string_view stack = "zor_stack";  // the front end
inline constexpr std::string_view package = "zor_package";
inline constexpr std::string_view elf = "zor_elf";
inline constexpr std::string_view driver = "zor_driver";
}  // namespace target

using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

struct Field {
    std::string_view name;
    Value value;

    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
        // Built in place: assigning into a default-made variant lets an optimising GCC 12 with the
        // sanitizers warn that the string alternative may be used uninitialized.
        Field(std::string_view n, T v)
        : name(n),
          value(std::in_place_type<
                    std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>,
                v) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    Field(std::string_view n, double v) : name(n), value(v) {}
    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
};

// Where events go. The front end installs one; tests may install their own to capture events.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool enabled(std::string_view target, Level level) const = 0;
    virtual void write(std::string_view target, Level level, std::string_view message,
                       std::initializer_list<Field> fields) = 0;
};

// Installs `sink` for the rest of the process (nullptr: events are dropped). Not owned.
void set_sink(Sink* sink);

// Whether an event of this level and target would be written: lets hot paths skip building
// their fields.
bool enabled(std::string_view target, Level level);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::Error, target, message, fields);
}

}  // namespace zor::log
