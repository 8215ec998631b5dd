#pragma once
// A bare host for unit tests of the device model: it opens the simulated node, maps the
// configuration space and makes the accesses and requests a driver makes, with nothing of the
// real driver in between, so each test says exactly what the device receives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/mapping.h"
#include "devsim/config.h"
#include "devsim/model.h"

namespace zor::devsim::testing {

inline constexpr const char* kNode = "/dev/zor-devsim-unit";

// The request numbers, spelled out as the driver's header has them.
inline constexpr unsigned long kAttachZor = 0xC008ED0A;
inline constexpr unsigned long kSetZorId = 0xC008ED0E;
inline constexpr unsigned long kAttachBuffer = 0xC008ED0B;
inline constexpr unsigned long kDetachBuffer = 0xC008ED0C;
inline constexpr unsigned long kDetachAll = 0x0000ED12;
inline constexpr unsigned long kMailbox = 0xC008ED1F;
inline constexpr unsigned long kStopMonitoring = 0x0000ED22;
inline constexpr unsigned long kStartMonitoring = 0x0000ED23;
inline constexpr unsigned long kAccumulateErrors = 0x0000ED24;
inline constexpr unsigned long kNotifyReset = 0x4004ED2D;
inline constexpr unsigned long kSetSecondaryId = 0x4008ED2F;

// The six requests that initialize the device after "set ZOR ID", in the driver's order, with
// the memory they point at: the MPX reset goes through the mailbox and its reply comes back
// into `reply`.
struct Initialization {
    Initialization() = default;
    Initialization(const Initialization&) = delete;
    Initialization& operator=(const Initialization&) = delete;

    std::uint32_t reset[5] = {0x4078020E, 0, 0, 0, 0};
    std::uint32_t reply[5] = {};
    std::uint32_t zero = 0;
    const std::uint64_t mailbox[2] = {reinterpret_cast<std::uint64_t>(reset),
                                      reinterpret_cast<std::uint64_t>(reply)};
    const std::pair<unsigned long, unsigned long> steps[6] = {
        {kStopMonitoring, 0},  {kMailbox, reinterpret_cast<unsigned long>(mailbox)},
        {kStartMonitoring, 0}, {kAccumulateErrors, 0},
        {kNotifyReset, 0},     {kSetSecondaryId, reinterpret_cast<unsigned long>(&zero)}};
};

inline Config config_with(const std::string& faults, const std::string& package = "") {
    Config config;
    config.node = kNode;
    config.package = package;
    auto parsed = parse_faults(faults);
    EXPECT_TRUE(parsed) << parsed.error();
    if (parsed) config.faults = *parsed;
    return config;
}

// How far a test host brings the device up before the test takes over.
enum class Bringup {
    ZorId,        // attach ZOR and set ZOR ID: the test initializes, or leaves it out
    Initialized,  // then the six initialization requests and both HSP registers cleared
};

class TestHost {
  public:
    // Configures the device with `faults` and opens it up to `bringup`.
    explicit TestHost(const std::string& faults = "", const std::string& package = "",
                      Bringup bringup = Bringup::Initialized, const std::string& record_dir = "") {
        Config config = config_with(faults, package);
        config.record_dir = record_dir;
        EXPECT_TRUE(configure(config));
        fd_.reset(::open(kNode, O_RDWR | O_CLOEXEC));
        EXPECT_GE(fd_.get(), 0) << std::strerror(errno);
        auto space = Mapping::map(kConfigBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get());
        EXPECT_TRUE(space) << space.error().display();
        if (space) space_ = std::move(*space);
        EXPECT_EQ(request(kAttachZor, 0), 0);
        EXPECT_EQ(request(kSetZorId, 0), 0);
        if (bringup == Bringup::Initialized) initialize();
    }
    // The six requests in order, then both HSP registers cleared and checked, as a driver
    // leaves the device after its configuration replay.
    void initialize() {
        Initialization init;
        for (const auto& [number, argument] : init.steps) EXPECT_EQ(request(number, argument), 0);
        for (std::uint32_t hsp : {0x302Cu, 0x3030u}) {
            write(hsp, 0);
            read(hsp);
        }
    }
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;
    // Unmaps the configuration space, then closes the node, as a driver lets go of a device.
    void close() {
        space_.reset();
        fd_.reset();
    }

    // The errno of a request, 0 when it succeeded.
    int request(unsigned long number, unsigned long argument) {
        errno = 0;
        return ::ioctl(fd_.get(), number, argument) == 0 ? 0 : errno;
    }
    int attach(std::uint32_t index, const void* address, std::uint32_t size) {
        struct {
            std::uint32_t index, size;
            std::uint64_t address;
        } data{index, size, reinterpret_cast<std::uint64_t>(address)};
        return request(kAttachBuffer, reinterpret_cast<unsigned long>(&data));
    }
    int detach(std::uint32_t index) { return request(kDetachBuffer, index); }

    std::uint32_t read(std::uint32_t offset) { return regs()[offset / 4]; }
    void write(std::uint32_t offset, std::uint32_t value) { regs()[offset / 4] = value; }
    // A mark as the host raises it: written, then read back once.
    std::uint32_t mark(std::uint32_t offset, std::uint32_t value) {
        write(offset, value);
        return read(offset);
    }
    // Reads `offset` up to `reads` times until its mark half is 0; the last value read.
    std::uint32_t wait_clear(std::uint32_t offset, int reads = 3) {
        std::uint32_t v = 0;
        for (int i = 0; i < reads; ++i)
            if (((v = read(offset)) & 0xFFFF) == 0) break;
        return v;
    }

    int fd() const { return fd_.get(); }

  private:
    volatile std::uint32_t* regs() { return static_cast<volatile std::uint32_t*>(space_.data()); }

    // Declared in this order so that dropping the host unmaps before it closes.
    fs::UniqueFd fd_;
    Mapping space_;
};

// Names of the record's events, in order.
inline std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& line : record().events)
        names.push_back(nlohmann::json::parse(line)["event"].get<std::string>());
    return names;
}

inline std::vector<nlohmann::json> events_named(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& line : record().events) {
        auto j = nlohmann::json::parse(line);
        if (j["event"] == name) out.push_back(j);
    }
    return out;
}

}  // namespace zor::devsim::testing
