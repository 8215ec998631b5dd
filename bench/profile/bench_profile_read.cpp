// Reading a profile against the floor of a bare traversal of the same message with the library
// (every field touched, nothing copied), both from the same words in memory; beside it the
// library's own reading, which the in-place reading replaces, and the in-place reading on one
// thread (ZOR_THREADS decides the other's threads). Then reading it from the file
// as the commands do (mapped) against first copying the message into memory and reading that,
// in turn in the same run, the file in the page cache for both.
//
//   bench_profile_read FILE [ROUNDS]

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>

#include "common/fs.h"
#include "package/profile.capnp.h"
#include "package/profile_in_place.h"
#include "package/profile_report.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t bare_traversal(const zor::package::MessageWords& words) {
    auto reader = zor::package::open_message(words);
    if (!reader) return 0;
    auto root = (*reader)->getRoot<zor::package::schema::Profile>();
    std::uint64_t sum = root.getSchemaVersion() + root.getClockHz();
    for (auto tile : root.getTiles()) {
        sum += tile.getPhysicalTile();
        for (auto sample : tile.getSamples()) {
            auto step = sample.getStep();
            sum += step.getLocalIndex() + step.getPhase() + step.getEpoch();
            sum += step.getOperation().size() + static_cast<unsigned>(step.getKind());
            sum += step.getKernel().size();
            for (auto m : step.getMetadata()) sum += m.getName().size() + m.getValue().size();
            sum += sample.getStartCycle() + sample.getEndCycle();
        }
    }
    return sum;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to read the report from `path`, mapped or copied; a negative value when it fails.
double time_file_read(const char* path, bool copied) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    auto start = Clock::now();
    std::expected<zor::package::ProfileReport, zor::package::PackageError> report =
        std::unexpected(zor::package::PackageError::invalid(""));
    if (copied) {
        auto words = zor::package::read_message_words(fd);
        if (words) report = zor::package::ProfileReport::read(*words);
    } else {
        report = zor::package::ProfileReport::read(fd);
    }
    double seconds = seconds_since(start);
    ::close(fd);
    return report ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_profile_read FILE [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    zor::fs::UniqueFd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        std::perror(argv[1]);
        return 1;
    }
    auto words = zor::package::read_message_words(fd.get());
    fd.reset();
    if (!words) return 1;

    double bare = 1e9, read = 1e9, library = 1e9, one_thread = 1e9;
    zor::package::InPlaceReading single;
    single.threads = 1;
    std::uint64_t check = 0;
    std::size_t samples = 0, heap_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        check += bare_traversal(*words);
        bare = std::min(bare, seconds_since(start));

        std::size_t before = mallinfo2().uordblks;
        start = Clock::now();
        auto report = zor::package::ProfileReport::read(*words);
        read = std::min(read, seconds_since(start));
        if (!report) {
            std::fprintf(stderr, "read failed: %s\n", report.error().display().c_str());
            return 1;
        }
        samples = report->sample_count();
        heap_bytes = mallinfo2().uordblks - before;
        report = {};

        start = Clock::now();
        auto in_place = zor::package::read_profile_in_place(words->words(), single);
        one_thread = std::min(one_thread, seconds_since(start));
        if (!in_place) {
            std::fprintf(stderr, "the in-place reading left the message to the library\n");
            return 1;
        }
        in_place.reset();

        start = Clock::now();
        auto by_library = zor::package::ProfileReport::read_with_library(words->words());
        library = std::min(library, seconds_since(start));
        if (!by_library) return 1;
    }
    std::printf("samples=%zu fileBytes=%zu\n", samples, words->size_bytes());
    std::printf("bareTraversal=%.3fs read=%.3fs ratio=%.2f threads=%u\n", bare, read, read / bare,
                zor::package::reader_threads());
    std::printf("oneThread=%.3fs ratio=%.2f libraryRead=%.3fs ratio=%.2f\n", one_thread,
                one_thread / bare, library, library / bare);
    std::printf("readNsPerSample=%.1f reportBytesPerSample=%.1f (checksum %llu)\n",
                read * 1e9 / static_cast<double>(samples),
                static_cast<double>(heap_bytes) / static_cast<double>(samples),
                static_cast<unsigned long long>(check % 10));

    double mapped = 1e9, copied = 1e9;
    for (int r = 0; r < rounds; ++r) {
        double m = time_file_read(argv[1], false);
        double c = time_file_read(argv[1], true);
        if (m < 0 || c < 0) return 1;
        mapped = std::min(mapped, m);
        copied = std::min(copied, c);
    }
    std::printf("fileRead mapped=%.3fs copied=%.3fs ratio=%.2f\n", mapped, copied, mapped / copied);
    return 0;
}
