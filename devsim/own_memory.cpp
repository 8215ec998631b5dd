/*
 * Gives the simulated device checked access to addresses inside its own process. Reads and writes
 * go through process_vm_readv and process_vm_writev aimed at getpid(), so a bad address yields a
 * failed call rather than a signal. read_own and write_own share one transfer helper, while
 * range_usable probes a whole range page by page, in batches.
 */
#include "devsim/own_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace zor::devsim {

namespace {

bool transfer(bool write, std::uint64_t address, void* local, std::size_t size) {
    if (size == 0) return true;
    // A range that wraps past 2^64 is refused before the kernel sees it.
    if (address + size < address) return false;
    iovec mine{local, size};
    iovec theirs{reinterpret_cast<void*>(address), size};
    const ssize_t n = write ? process_vm_writev(getpid(), &mine, 1, &theirs, 1, 0)
                            : process_vm_readv(getpid(), &mine, 1, &theirs, 1, 0);
    // A short count means part of the range was unreachable, so only a full transfer counts as
    // success.
    return n == static_cast<ssize_t>(size);
}

}  // namespace

bool read_own(std::uint64_t address, void* out, std::size_t size) {
    return transfer(false, address, out, size);
}

bool write_own(std::uint64_t address, const void* in, std::size_t size) {
    return transfer(true, address, const_cast<void*>(in), size);
}

bool range_usable(std::uint64_t address, std::uint64_t size) {
    if (size == 0 || address + size < address) return false;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // Rounds down to the page holding the first byte. For example, with 4096-byte pages, address
    // 0x1003 and size 0x2000 give first 0x1000 and end 0x3003, so the pages at 0x1000, 0x2000 and
    // 0x3000 are probed.
    const std::uint64_t first = address / page * page;
    const std::uint64_t end = address + size;
    // One byte of every page is read and written back unchanged: a read-only or missing page
    // fails like a pinning driver would. The pages stay as they were.
    constexpr std::size_t kBatch = 512;
    std::vector<std::uint8_t> bytes(kBatch);
    std::vector<iovec> mine(kBatch), theirs(kBatch);
    for (std::uint64_t at = first; at < end;) {
        std::size_t n = 0;
        for (; n < kBatch && at < end; ++n, at += page) {
            // The first page is probed at address itself, not below it, so no byte outside the
            // range is touched; later pages are probed at their start, which lies inside the
            // range.
            const std::uint64_t probe = std::max(at, address);
            mine[n] = {&bytes[n], 1};
            theirs[n] = {reinterpret_cast<void*>(probe), 1};
        }
        const auto count = static_cast<unsigned long>(n);
        // Each iovec moves one byte, so the byte count returned equals the number of pages that
        // succeeded.
        if (process_vm_readv(getpid(), mine.data(), count, theirs.data(), count, 0) !=
            static_cast<ssize_t>(n))
            return false;
        if (process_vm_writev(getpid(), mine.data(), count, theirs.data(), count, 0) !=
            static_cast<ssize_t>(n))
            return false;
    }
    return true;
}

}  // namespace zor::devsim
