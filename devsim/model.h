#pragma once
// The simulated device: a stand-in for the kernel driver (node, requests, mapping,
// attachments) and the firmware behind it (MPX, HSP registers, autoloader), with a record of
// everything the host did to it. One device node per process.
//
// The interposed C library calls (interpose.cpp) route the node's descriptor here; tests that
// link the model in-process configure it and read its record through this header.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devsim/config.h"
#include "devsim/secondary_loader.h"

namespace zor::devsim {

// One configuration-space access by the host, in program order. `seq` places it among the
// requests and events; equality compares the access alone.
struct Access {
    bool write = false;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
    std::uint64_t seq = 0;
    bool operator==(const Access& o) const {
        return write == o.write && offset == o.offset && value == o.value;
    }
};

// What the device saw during its current (or last) open session. Entries other than accesses
// and tiles are the JSON objects also written to the record directory; every access, request,
// event, violation and call carries one sequence number ("seq"), counted from 1 per session.
struct Record {
    std::vector<std::string> requests;     // request names in issue order, failed ones too
    std::vector<std::string> request_log;  // JSON lines
    std::vector<Access> accesses;
    std::vector<std::string> events;      // JSON lines
    std::vector<std::string> violations;  // texts
    // The same violations as JSON lines: "seq", "rule", "violation" (the text), "expected",
    // "seen" and, for one the device could only tell later, "noticed" (when).
    std::vector<std::string> violation_log;
    // The secondary loader: what the autoloader was programmed with and what each tile got.
    std::vector<std::uint8_t> bootloader;
    std::vector<std::uint32_t> zone_words;
    std::optional<std::uint32_t> tile_count;
    std::vector<TileRecord> tiles;
    std::optional<std::uint32_t> final_mark;
    std::vector<std::string> calls;  // JSON lines, one per host call the device ran
    // Time the device model spent working inside the program (register accesses, requests and
    // the work they start), so a benchmark can take it out of the program's own time.
    std::chrono::nanoseconds busy{0};
};

// Replaces the configuration (tests); refused while the node is open. Clears the record. A
// package that cannot be read, or whose host tables the device cannot follow safely, makes
// the next open of the node fail.
bool configure(Config config);
Record record();
bool node_open();
// Device-side register access, as the firmware would make it (not recorded as host access).
std::uint32_t device_register(std::uint32_t offset);
void set_device_register(std::uint32_t offset, std::uint32_t value);

// Hooks for the interposed calls. Each returns false when the call is not for the device, and
// the caller passes it on to the C library.
bool on_open(const char* path, int flags, int& result);
bool on_close(int fd, int& result);
bool on_ioctl(int fd, unsigned long request, unsigned long argument, int& result);
bool on_mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset,
             void*& result);
bool on_munmap(void* address, std::size_t length, int& result);
// Changes the program makes to its own memory, seen before they are made; they are always
// passed on. Only those over attached buffers matter to the device.
void on_mprotect(void* address, std::size_t length, int prot);
void on_mremap(void* address, std::size_t length);
void on_fixed_mmap(void* address, std::size_t length);
void on_madvise(void* address, std::size_t length, int advice);

}  // namespace zor::devsim
