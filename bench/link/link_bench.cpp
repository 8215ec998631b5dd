// The linker on a large generated link, as object-link runs it: map the objects, link, write the
// image. Reported against a floor that does the least possible work on the same input (read
// the objects into memory, write an image of the same length), in one run:
//   - time: the whole run's ratio to the floor, and the link alone per relocation (and, for
//     comparison, the ratio to reading the objects with fs::read_file instead);
//   - memory: the peak resident memory a run adds to the process, against the inputs plus the
//     image (each measured in a fresh process, so nothing earlier counts);
//   - growth: how the time grows when the input doubles.
//
//   zor_link_bench [OBJECTS]      (default 500 objects x 40 sections x 10 relocations)
//   zor_link_bench --generate DIR OBJECTS      (only writes the objects, for a profiler)

#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/link/link_generate.h"
#include "common/fs.h"
#include "common/input_file.h"
#include "elf/link/linker.h"

namespace {

namespace stdfs = std::filesystem;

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

std::vector<stdfs::path> object_paths(const stdfs::path& dir, std::size_t count) {
    std::vector<stdfs::path> paths;
    for (std::size_t i = 0; i < count; ++i) paths.push_back(dir / fmt::format("object{}.o", i));
    return paths;
}

zor::elf::LinkOptions link_options() {
    zor::elf::LinkOptions options;
    options.image_base = 0x4c000;
    options.entry_symbol = "fn_0_0";
    return options;
}

std::vector<zor::InputFile> map_inputs(const std::vector<stdfs::path>& paths) {
    std::vector<zor::InputFile> inputs;
    inputs.reserve(paths.size());
    for (const auto& path : paths) {
        auto input = zor::InputFile::open(path);
        if (!input || !input->map()) fail("map " + path.string());
        inputs.push_back(std::move(*input));
    }
    return inputs;
}

// Each file read whole into a buffer of exactly its size: the least a reader can do.
std::vector<std::unique_ptr<std::byte[]>> read_inputs(const std::vector<stdfs::path>& paths) {
    std::vector<std::unique_ptr<std::byte[]>> inputs;
    inputs.reserve(paths.size());
    for (const auto& path : paths) {
        auto fd = zor::fs::open_read(path);
        struct stat st {};
        if (!fd || ::fstat(fd->get(), &st) != 0) fail("open " + path.string());
        const auto size = static_cast<std::size_t>(st.st_size);
        inputs.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::pread(fd->get(), inputs.back().get() + done, size - done,
                                      static_cast<off_t>(done));
            if (n <= 0) fail("read " + path.string());
            done += static_cast<std::size_t>(n);
        }
    }
    return inputs;
}

std::vector<std::span<const std::byte>> views(const std::vector<zor::InputFile>& inputs) {
    std::vector<std::span<const std::byte>> out;
    out.reserve(inputs.size());
    for (const zor::InputFile& input : inputs) out.push_back(input.bytes());
    return out;
}

// The measured run: the objects mapped, linked, the image written.
std::size_t link_run(const std::vector<stdfs::path>& paths, const stdfs::path& image_path) {
    const std::vector<zor::InputFile> inputs = map_inputs(paths);
    const auto bytes = views(inputs);
    auto image = zor::elf::link(std::span<const std::span<const std::byte>>(bytes), link_options());
    if (!image) fail(image.error().display());
    if (!zor::fs::write_file_atomic(image_path, image->bytes)) fail("write image");
    return image->bytes.size();
}

// The floor: the objects read into memory, an image of the same length written.
void floor_run(const std::vector<stdfs::path>& paths, const stdfs::path& image_path,
               std::size_t image_length) {
    const auto inputs = read_inputs(paths);
    const std::string image(image_length, '\0');
    if (!zor::fs::write_file_atomic(image_path, image)) fail("floor run");
}

// The same with the shared whole-file reader, which grows its buffer as it reads: what reading
// the objects costs a command that reads them with it.
void read_file_run(const std::vector<stdfs::path>& paths, const stdfs::path& image_path,
                   std::size_t image_length) {
    std::vector<std::string> inputs;
    for (const auto& path : paths) {
        auto bytes = zor::fs::read_file(path);
        if (!bytes) fail("read " + path.string());
        inputs.push_back(std::move(*bytes));
    }
    const std::string image(image_length, '\0');
    if (!zor::fs::write_file_atomic(image_path, image)) fail("read_file run");
}

// A line of /proc/self/status, in KiB.
long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
    }
    fail(fmt::format("no {} in /proc/self/status", field));
}

// In a process of its own: one run, then the resident memory at its start and its peak.
int peak_child(const std::string& mode, const stdfs::path& dir, std::size_t objects,
               std::size_t image_length) {
    const auto paths = object_paths(dir, objects);
    const long start = status_kib("VmRSS");
    if (mode == "link") {
        link_run(paths, dir / "image.bin");
    } else {
        floor_run(paths, dir / "image.bin", image_length);
    }
    fmt::print("{} {}\n", start, status_kib("VmHWM"));
    return 0;
}

// Peak resident memory a run adds to a fresh process, in bytes.
double peak_bytes(const char* mode, const stdfs::path& dir, std::size_t objects,
                  std::size_t image_length) {
    const std::string command =
        fmt::format("{} --peak {} {} {} {}", stdfs::read_symlink("/proc/self/exe").string(), mode,
                    dir.string(), objects, image_length);
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) fail("start " + command);
    long start = 0;
    long peak = 0;
    const int read = fscanf(child, "%ld %ld", &start, &peak);
    if (pclose(child) != 0 || read != 2) fail("peak run " + command);
    return static_cast<double>(peak - start) * 1024.0;
}

// One generated link on disk, with the runs timed on it.
struct Case {
    zor::bench::LinkShape shape;
    stdfs::path dir;
    std::vector<stdfs::path> paths;
    std::size_t input_bytes = 0;
    std::size_t image_length = 0;
    double link_ms = 1e300;       // link alone, inputs already mapped
    double whole_ms = 1e300;      // map the objects, link, write the image
    double floor_ms = 1e300;      // read the objects, write an image of the same length
    double read_file_ms = 1e300;  // the same through fs::read_file
    double link_peak = 0;         // bytes
    double floor_peak = 0;

    Case(const zor::bench::LinkShape& s, const stdfs::path& d) : shape(s), dir(d) {
        stdfs::create_directories(dir);
        paths = object_paths(dir, shape.objects);
        const auto objects = zor::bench::generate_objects(shape);
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (!zor::fs::write_file_atomic(paths[i], objects[i])) fail("write objects");
            input_bytes += objects[i].size();
        }
        image_length = link_run(paths, dir / "image.bin");
        if (image_length != shape.objects * shape.sections * shape.section_bytes) {
            fail("not every section was placed");
        }
    }

    // Keeps the fastest of every round: interference only ever adds time.
    void round() {
        {
            const std::vector<zor::InputFile> inputs = map_inputs(paths);
            const auto bytes = views(inputs);
            const double start = cpu_ms();
            if (!zor::elf::link(std::span<const std::span<const std::byte>>(bytes),
                                link_options())) {
                fail("link");
            }
            link_ms = std::min(link_ms, cpu_ms() - start);
        }

        double start = cpu_ms();
        link_run(paths, dir / "image.bin");
        whole_ms = std::min(whole_ms, cpu_ms() - start);

        start = cpu_ms();
        floor_run(paths, dir / "image.bin", image_length);
        floor_ms = std::min(floor_ms, cpu_ms() - start);

        start = cpu_ms();
        read_file_run(paths, dir / "image.bin", image_length);
        read_file_ms = std::min(read_file_ms, cpu_ms() - start);
    }

    void measure_memory() {
        link_peak = peak_bytes("link", dir, shape.objects, image_length);
        floor_peak = peak_bytes("floor", dir, shape.objects, image_length);
    }

    void report(const char* label) const {
        const std::size_t relocations = shape.objects * shape.sections * shape.relocations;
        const double mib = 1024.0 * 1024.0;
        const double in_and_out = static_cast<double>(input_bytes + image_length);
        fmt::print(
            "{}: objects={} sections={} relocations={} inputs_mib={:.1f} image_mib={:.1f}\n"
            "  time: link_ms={:.1f} ns_per_relocation={:.0f} read_link_write_ms={:.1f} "
            "floor_read_write_ms={:.1f} ratio_to_floor={:.2f} (limit 3)\n"
            "        read_file_write_ms={:.1f} ratio_to_read_file={:.2f}\n"
            "  memory: peak_mib={:.1f} floor_peak_mib={:.1f} peak_over_inputs_and_image={:.2f} "
            "(limit 1.5)\n",
            label, shape.objects, shape.objects * shape.sections, relocations,
            static_cast<double>(input_bytes) / mib, static_cast<double>(image_length) / mib,
            link_ms, link_ms * 1e6 / static_cast<double>(relocations), whole_ms, floor_ms,
            whole_ms / floor_ms, read_file_ms, whole_ms / read_file_ms, link_peak / mib,
            floor_peak / mib, link_peak / in_and_out);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--peak") {
        return peak_child(argv[2], argv[3], std::stoul(argv[4]), std::stoul(argv[5]));
    }
    zor::bench::LinkShape shape;
    if (argc == 4 && std::string(argv[1]) == "--generate") {
        // The objects of a run, kept for a profiler: --generate DIR OBJECTS.
        shape.objects = std::stoul(argv[3]);
        Case kept(shape, argv[2]);
        fmt::print("{} objects, image of {} bytes\n", shape.objects, kept.image_length);
        return 0;
    }
    if (argc > 1) shape.objects = std::stoul(argv[1]);
    zor::bench::LinkShape doubled = shape;
    doubled.objects *= 2;

    char pattern[] = "/tmp/zor-link-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("temporary directory");
    const stdfs::path root = pattern;
    Case base(shape, root / "base");
    Case twice(doubled, root / "doubled");
    // Alternating rounds: both sizes see the same neighbours.
    for (int i = 0; i < kRounds; ++i) {
        base.round();
        twice.round();
    }
    base.measure_memory();
    twice.measure_memory();
    stdfs::remove_all(root);

    base.report("link");
    twice.report("link doubled");
    fmt::print(
        "link growth: doubled input takes {:.2f}x the read+link+write time and {:.2f}x the link "
        "time; the floor grows {:.2f}x; read+link+write over the floor's growth {:.2f} (limit "
        "1.05)\n",
        twice.whole_ms / base.whole_ms, twice.link_ms / base.link_ms,
        twice.floor_ms / base.floor_ms,
        (twice.whole_ms / base.whole_ms) / (twice.floor_ms / base.floor_ms));
    return 0;
}
