// The linker on a large generated link: time per relocation, the ratio of a whole object-link
// style run (read the objects, link, write the image) to the floor of reading the same objects
// and writing an image of the same length, and the growth when the input doubles.
//
//   zor_link_bench [OBJECTS]      (default 500 objects x 40 sections x 10 relocations)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "bench/link/link_generate.h"
#include "common/fs.h"
#include "elf/linker.h"

namespace {

constexpr int kRounds = 15;

// Processor time of this process (user and system): the machine is shared, and wall time
// mostly measures the neighbours.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "link bench: {}\n", what);
    std::exit(1);
}

std::vector<std::string> read_inputs(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> inputs;
    inputs.reserve(paths.size());
    for (const auto& path : paths) {
        auto bytes = zor::fs::read_file(path);
        if (!bytes) fail("read " + path.string());
        inputs.push_back(std::move(*bytes));
    }
    return inputs;
}

// One generated link on disk, with the three runs timed on it.
struct Case {
    zor::bench::LinkShape shape;
    std::vector<std::filesystem::path> paths;
    std::filesystem::path image_path;
    std::vector<std::string> inputs;
    std::string floor_image;
    zor::elf::LinkOptions options;
    double link_ms = 1e300;   // link alone, inputs in memory
    double whole_ms = 1e300;  // read the objects, link, write the image
    double floor_ms = 1e300;  // read the objects, write an image of the same length

    Case(const zor::bench::LinkShape& s, const std::filesystem::path& dir) : shape(s) {
        std::filesystem::create_directories(dir);
        for (const std::string& object : zor::bench::generate_objects(shape)) {
            paths.push_back(dir / fmt::format("object{}.o", paths.size()));
            if (!zor::fs::write_file_atomic(paths.back(), object)) fail("write objects");
        }
        image_path = dir / "image.bin";
        options.image_base = 0x4c000;
        options.entry_symbol = "fn_0_0";
        inputs = read_inputs(paths);
        auto check = zor::elf::link(inputs, options);
        if (!check) fail(check.error().display());
        if (check->bytes.size() != shape.objects * shape.sections * shape.section_bytes) {
            fail("not every section was placed");
        }
        floor_image.assign(check->bytes.size(), '\0');
    }

    // Keeps the fastest of every round: interference only ever adds time.
    void round() {
        double start = cpu_ms();
        if (!zor::elf::link(inputs, options)) fail("link");
        link_ms = std::min(link_ms, cpu_ms() - start);

        start = cpu_ms();
        auto image = zor::elf::link(read_inputs(paths), options);
        if (!image || !zor::fs::write_file_atomic(image_path, image->bytes)) fail("link run");
        whole_ms = std::min(whole_ms, cpu_ms() - start);

        start = cpu_ms();
        auto read = read_inputs(paths);
        if (!zor::fs::write_file_atomic(image_path, floor_image)) fail("floor run");
        floor_ms = std::min(floor_ms, cpu_ms() - start);
    }

    void report(const char* label) const {
        const std::size_t relocations = shape.objects * shape.sections * shape.relocations;
        fmt::print(
            "{}: objects={} sections={} relocations={} link_ms={:.1f} ns_per_relocation={:.0f} "
            "read_link_write_ms={:.1f} floor_read_write_ms={:.1f} ratio_to_floor={:.2f}\n",
            label, shape.objects, shape.objects * shape.sections, relocations, link_ms,
            link_ms * 1e6 / static_cast<double>(relocations), whole_ms, floor_ms,
            whole_ms / floor_ms);
    }
};

}  // namespace

int main(int argc, char** argv) {
    zor::bench::LinkShape shape;
    if (argc > 1) shape.objects = std::stoul(argv[1]);
    zor::bench::LinkShape doubled = shape;
    doubled.objects *= 2;

    char pattern[] = "/tmp/zor-link-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("temporary directory");
    const std::filesystem::path root = pattern;
    Case base(shape, root / "base");
    Case twice(doubled, root / "doubled");
    // Alternating rounds: both sizes see the same neighbours.
    for (int i = 0; i < kRounds; ++i) {
        base.round();
        twice.round();
    }
    std::filesystem::remove_all(root);

    base.report("link");
    twice.report("link doubled");
    fmt::print(
        "link growth: doubled input takes {:.2f}x the link time (limit 2.2x); the floor grows "
        "{:.2f}x\n",
        twice.link_ms / base.link_ms, twice.floor_ms / base.floor_ms);
    return 0;
}
