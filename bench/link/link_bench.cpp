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
#include <functional>

#include "bench/link/link_generate.h"
#include "common/fs.h"
#include "elf/linker.h"

namespace {

constexpr int kRepeats = 9;

// Processor time of this process (user and system): the machine is shared, and wall time
// mostly measures the neighbours.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The fastest of several runs: interference only ever adds time.
double best_ms(const std::function<void()>& run) {
    double best = 1e300;
    for (int i = 0; i < kRepeats; ++i) {
        double start = cpu_ms();
        run();
        best = std::min(best, cpu_ms() - start);
    }
    return best;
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

struct Figures {
    double link_ms;
    double whole_ms;
    double floor_ms;
};

Figures measure(const zor::bench::LinkShape& shape, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::vector<std::filesystem::path> paths;
    for (const std::string& object : zor::bench::generate_objects(shape)) {
        paths.push_back(dir / fmt::format("object{}.o", paths.size()));
        if (!zor::fs::write_file_atomic(paths.back(), object)) fail("write objects");
    }
    zor::elf::LinkOptions options;
    options.image_base = 0x4c000;
    options.entry_symbol = "fn_0_0";
    const std::filesystem::path image_path = dir / "image.bin";

    const std::vector<std::string> inputs = read_inputs(paths);
    auto check = zor::elf::link(inputs, options);
    if (!check) fail(check.error().display());
    const std::size_t placed = shape.objects * shape.sections * shape.section_bytes;
    if (check->bytes.size() != placed) fail("not every section was placed");
    const std::string floor_image(check->bytes.size(), '\0');

    Figures f{};
    f.link_ms = best_ms([&] {
        if (!zor::elf::link(inputs, options)) fail("link");
    });
    f.whole_ms = best_ms([&] {
        auto read = read_inputs(paths);
        auto image = zor::elf::link(read, options);
        if (!image || !zor::fs::write_file_atomic(image_path, image->bytes)) fail("link run");
    });
    f.floor_ms = best_ms([&] {
        auto read = read_inputs(paths);
        if (!zor::fs::write_file_atomic(image_path, floor_image)) fail("floor run");
    });
    std::filesystem::remove_all(dir);
    return f;
}

void report(const char* label, const zor::bench::LinkShape& shape, const Figures& f) {
    const std::size_t relocations = shape.objects * shape.sections * shape.relocations;
    fmt::print(
        "{}: objects={} sections={} relocations={} link_ms={:.1f} ns_per_relocation={:.0f} "
        "read_link_write_ms={:.1f} floor_read_write_ms={:.1f} ratio_to_floor={:.2f}\n",
        label, shape.objects, shape.objects * shape.sections, relocations, f.link_ms,
        f.link_ms * 1e6 / static_cast<double>(relocations), f.whole_ms, f.floor_ms,
        f.whole_ms / f.floor_ms);
}

}  // namespace

int main(int argc, char** argv) {
    zor::bench::LinkShape shape;
    if (argc > 1) shape.objects = std::stoul(argv[1]);
    zor::bench::LinkShape doubled = shape;
    doubled.objects *= 2;

    char pattern[] = "/tmp/zor-link-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("temporary directory");
    const std::filesystem::path root = pattern;
    Figures base = measure(shape, root / "base");
    Figures twice = measure(doubled, root / "doubled");
    std::filesystem::remove_all(root);

    report("link", shape, base);
    report("link doubled", doubled, twice);
    fmt::print("link growth: doubled input takes {:.2f}x the link time (limit 2.2x)\n",
               twice.link_ms / base.link_ms);
    return 0;
}
