#pragma once
// Unit tests of the device code run against the simulated device linked into the test binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "devsim/model.h"
#include "driver/device.h"

namespace zor::driver::testing {

inline constexpr const char* kNode = "/dev/zor-unit-test";

// Configures the simulated device answering for kNode with `faults` (the launcher's syntax).
inline void simulate(const std::string& faults = "") {
    devsim::Config config;
    config.node = kNode;
    auto parsed = devsim::parse_faults(faults);
    ASSERT_TRUE(parsed) << parsed.error();
    config.faults = *parsed;
    ASSERT_TRUE(devsim::configure(config)) << "a device from an earlier test is still open";
}

inline Device open_simulated(const std::string& faults = "") {
    simulate(faults);
    auto device = Device::open(kNode);
    if (!device) {
        ADD_FAILURE() << device.error().display();
        std::abort();
    }
    return std::move(*device);
}

// An opened device brought up as the runtime leaves it: initialized, both HSP registers
// cleared, so the simulated device's checks of a clean host find nothing to record.
inline Device open_initialized(const std::string& faults = "") {
    Device device = open_simulated(faults);
    if (auto r = device.initialize(); !r) ADD_FAILURE() << r.error().display();
    if (auto r = device.clear_host_sync_marks(); !r) ADD_FAILURE() << r.error().display();
    return device;
}

// Host accesses recorded since the call of `mark_accesses`.
class AccessLog {
  public:
    AccessLog() : start_(devsim::record().accesses.size()) {}
    std::vector<devsim::Access> since() const {
        auto all = devsim::record().accesses;
        return {all.begin() + static_cast<std::ptrdiff_t>(start_), all.end()};
    }

  private:
    std::size_t start_;
};

inline devsim::Access W(std::uint32_t offset, std::uint32_t value) {
    return {true, offset, value};
}
inline devsim::Access R(std::uint32_t offset, std::uint32_t value) {
    return {false, offset, value};
}

// Captures log events as "message field=value ..." lines.
class CapturedLog : public log::Sink {
  public:
    CapturedLog() { log::set_sink(this); }
    ~CapturedLog() override { log::set_sink(nullptr); }
    bool enabled(std::string_view, log::Level) const override { return true; }
    void write(std::string_view target, log::Level, std::string_view message,
               std::initializer_list<log::Field> fields) override {
        std::string line = std::string(target) + " " + std::string(message);
        for (const auto& f : fields) {
            line += " " + std::string(f.name) + "=";
            std::visit(
                [&line](const auto& v) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                        line += v;
                    else
                        line += std::to_string(v);
                },
                f.value);
        }
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

}  // namespace zor::driver::testing

namespace zor::devsim {
inline void PrintTo(const Access& a, std::ostream* os) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s 0x%x = 0x%x", a.write ? "write" : "read", a.offset, a.value);
    *os << buf;
}
}  // namespace zor::devsim
