// The device as the host's checker: a host that follows the protocol from load to close, and
// the same host broken in one step per row. Each row names the rule the device must record and
// when it can first tell; the unbroken host must leave no violation at all.

#include <capnp/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>

#include "devsim/host_test_support.h"
#include "package/package_test_support.h"
#include "tests/support/run_cli.h"

namespace zor::devsim {
namespace {

using namespace testing;
using ::testing::IsEmpty;

constexpr std::uint32_t kMark = 0x302C;
constexpr std::uint32_t kAck = 0x3030;
constexpr std::uint32_t kStartupMark = 3;
constexpr std::size_t kTransport = 0x2842000;
constexpr std::uint32_t kTiles = 64;
constexpr std::size_t kTileBytes = 64;  // each tile's one segment at 0x4C010
// The package's device configuration writes: offset, value.
constexpr std::uint32_t kConfigWrites[2][2] = {{0x4100, 0x11}, {0x4104, 0x22}};

// Every way the host below can go wrong, one at a time.
enum class Break {
    None,
    NoAckClear,          // 0x3030 not cleared after the configuration replay
    ConfigWriteOrder,    // the package's two configuration writes made in reverse order
    PostedWords,         // 33 bootloader words without a status read
    AutoloaderWait,      // the second zone programmed while the first run is busy
    BatchMark,           // the batch raised with mark 2
    DescriptorLeftover,  // a byte after the last descriptor
    FrameLeftover,       // a byte after the last frame
    TileImage,           // one payload byte differs from the package's tile
    SentinelMark,        // the sentinel raised with mark 7
    SkipSentinel,        // the final mark (1) where the sentinel belongs
    NoBlockRestore,      // the exchange blocks left parked
    NoCcsrRestore,       // the CCSR left parked
    FinalMark,           // final mark 5, not the package's startup mark
    LoadCutShort,        // nothing after the batch; no session
    NoLimitAtStart,      // no 0x3044 write before the start mark
    StartMark,           // the session started with mark 2
    PagesBeforeStart,    // pages attached before the start mark
    NoDetachAll,         // pages attached without detaching all host buffers first
    NoLimitBeforePage,   // no 0x3044 write before the second page
    AttachOrder,         // pages attached in table order, not attach order
    AckValue,            // a phase acknowledged with 2
    NoPoison,            // the output slice not poisoned
    TooFewAcks,          // the plain call gets one of its two acknowledgements
    ExtraAck,            // one acknowledgement more after the plain call
    CallCutShort,        // the last call gets one of its two acknowledgements
    HugeOutput,          // a call whose output reaches past 2^40 bytes
    NoInitialization,    // none of the six initialization requests
    NoSecondaryId,       // set secondary ZOR ID left out, and the HSP registers not cleared
    OutputReadOnly,      // the output page made read-only during the plain call
    InputUnmapped,       // the input page unmapped (and mapped afresh) between two phases
    OutputMappedOver,    // a fresh mapping placed over the output page during the call
    OutputDropped,       // the output page dropped with MADV_DONTNEED during the call
    TransportRemapped,   // the transport moved with mremap before the batch mark
    TransportProtected,  // the transport made inaccessible from the batch mark to its clear
    RawProtect,          // the output page made read-only by a raw system call, unseen
    SecondStart,         // a second session start after the calls
    StartInCall,         // a session start after the plain call's first acknowledgement
    FinalMarkTwice,      // the final mark written again
    PageOffBoundary,     // page 3 attached 64 bytes past its page boundary
    ParkDuringSession,   // an exchange block parked during the session
    SecondOpen,          // the node opened again during the session
    TransportTouched,    // tile 5's frame 2 changed at the mark, put back before the read-back
    NoReadBack,          // acknowledgements without their read-back
    NoReadyWait,         // acknowledgements without the wait for the device before them
};

// The package: 64 tiles with 64 bytes each at 0x4C010, and the host tables the calls use.
//   pages 1 (command word at 8, no slice), 2 (inputs), 3 (outputs); attached 2, 1, 3
//   plain  command 7, 2 phases: 32 input bytes in page 2, 16 output bytes in page 3
//   stream command 9, 5 phases: input and output share page 2 (one batch each)
//   huge   command 13, 1 phase: 16 output bytes at output offset 2^40
std::string write_package() {
    package::fixture::PackageContents contents;
    for (std::uint32_t t = 0; t < kTiles; ++t) {
        std::vector<std::uint8_t> data(kTileBytes);
        for (std::size_t i = 0; i < kTileBytes; ++i) data[i] = static_cast<std::uint8_t>(t + i);
        contents.tiles.push_back(
            {t, 0x4C010, {{0x4C010, static_cast<std::uint32_t>(kTileBytes), data}}});
    }
    for (const auto& [offset, value] : kConfigWrites)
        contents.config_writes.push_back({offset, value});
    package::HostExchange x;
    x.startup_mark = kStartupMark;
    x.command_page = 1;
    x.command_offset = 8;
    x.pages = {{1, 4096}, {2, 4096}, {3, 4096}};
    x.attach_order = {2, 1, 3};
    package::HostCall plain{.name = "plain", .command = 7, .phases = 2};
    plain.inputs = {{2, 0, 0, 32}};
    plain.outputs = {{3, 0, 0, 16}};
    plain.input_batch_ends = plain.output_batch_ends = {1};
    package::HostCall stream{.name = "stream", .command = 9, .phases = 5};
    stream.inputs = {{2, 0, 0, 32}};
    stream.outputs = {{2, 0, 0, 32}};
    stream.input_batch_ends = stream.output_batch_ends = {1};
    package::HostCall huge{.name = "huge", .command = 13, .phases = 1};
    huge.outputs = {{3, 0, std::uint64_t{1} << 40, 16}};
    huge.output_batch_ends = {1};
    x.calls = {plain, stream, huge};
    contents.host_exchange = x;
    capnp::MallocMessageBuilder message;
    package::fixture::build_package(message, contents);
    const std::string path = zor::testing::temp_dir() + "/conformance.pkg";
    zor::testing::write_file(path, package::fixture::bytes_of(message));
    return path;
}

std::uint32_t xb_address(unsigned i) {
    return (i < 8 ? 0x5404u : 0x19804u) + 0x400u * i;
}
std::uint32_t xb_control(std::uint32_t id) {
    return 2 | id << 3 | id << 9 | id << 15 | id << 21;
}

// Random faults a host sequence can meet: register writes altered and attached memory
// changed under the device. The host's own memory is put back in use before it touches it.
class Corruptor {
  public:
    explicit Corruptor(unsigned seed) : random_(seed) {}

    // The value the host writes, or nothing when the write is dropped.
    std::optional<std::uint32_t> alter(std::uint32_t value) {
        switch (pick(40)) {
            case 0:
                return std::nullopt;
            case 1:
                return value ^ (1u << pick(32));
            case 2:
                return 0;
            case 3:
                return static_cast<std::uint32_t>(random_());
            default:
                return value;
        }
    }
    // Now and then, one change to a random stretch of `area` (whole pages).
    void maybe_change(std::uint8_t* area, std::size_t size) {
        if (pick(25) != 0) return;
        const std::size_t page = 4096, pages = size / page;
        const std::size_t first = pick(static_cast<std::uint32_t>(pages));
        const std::size_t length = page * std::min<std::size_t>(pages - first, 1 + pick(4));
        std::uint8_t* at = area + first * page;
        switch (pick(6)) {
            case 0:
                ::munmap(at, length);
                fresh(at, length);
                break;
            case 1:
                ::mprotect(at, length, pick(2) ? PROT_READ : PROT_NONE);
                protected_.emplace_back(at, length);
                break;
            case 2: {
                void* moved = ::mremap(at, length, length, MREMAP_MAYMOVE);
                if (moved != MAP_FAILED && moved != at) ::munmap(moved, length);
                fresh(at, length);
                break;
            }
            case 3:
                fresh(at, length);
                break;
            case 4:
                ::madvise(at, length, MADV_DONTNEED);
                break;
            default:
                ::madvise(at, length, MADV_FREE);
                break;
        }
    }
    // Gives the host back what it protected, before it writes its memory.
    void unprotect() {
        for (auto [at, length] : protected_) ::mprotect(at, length, PROT_READ | PROT_WRITE);
        protected_.clear();
    }

  private:
    std::uint32_t pick(std::uint32_t n) { return n == 0 ? 0 : random_() % n; }
    static void fresh(std::uint8_t* at, std::size_t length) {
        ::mmap(at, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    }
    std::mt19937 random_;
    std::vector<std::pair<std::uint8_t*, std::size_t>> protected_;
};

// The host, step by step as the protocol has it, with `broken` taking one step wrong and
// `corruptor`, when given, corrupting steps at random.
class KitHost {
  public:
    // `transport_bytes` other than the protocol's is a violation of its own, but keeps a host
    // that runs many times quick.
    KitHost(TestHost& host, Break broken, Corruptor* corruptor = nullptr,
            std::size_t transport_bytes = kTransport)
        : host_(host), broken_(broken), corrupt_(corruptor), transport_bytes_(transport_bytes) {
        transport_ = map(transport_bytes_);
        arena_ = map(kArena);
    }
    ~KitHost() {
        if (corrupt_) corrupt_->unprotect();
        ::munmap(transport_, transport_bytes_);
        ::munmap(arena_, kArena);
    }

    void run() {
        if (broken_ != Break::NoInitialization) initialize();
        load();
        if (broken_ == Break::LoadCutShort) return;
        start_session();
        if (broken_ == Break::HugeOutput) {
            command(13);
            std::memset(page(3), 0xA5, 16);
            phase();
        }
        plain(broken_ == Break::TooFewAcks || broken_ == Break::StartInCall ? 1 : 2);
        if (broken_ == Break::StartInCall) start_session();
        if (broken_ == Break::ExtraAck) phase();
        stream();
        if (broken_ == Break::CallCutShort) plain(1);
        if (broken_ == Break::SecondStart) start_session();
        for (std::uint32_t index : {3u, 1u, 2u}) host_.detach(index);
    }

  private:
    // Four pages: the three of the session and one more, so a page attached past its
    // boundary still lies in the arena.
    static constexpr std::size_t kArena = 4 * 4096;

    static std::uint8_t* map(std::size_t size) {
        return static_cast<std::uint8_t*>(
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    std::uint8_t* page(std::uint32_t index) { return arena_ + 4096 * (index - 1); }
    void put32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
    // Before the host writes its own memory.
    void touch() {
        if (corrupt_) corrupt_->unprotect();
    }
    void corrupt() {
        if (!corrupt_) return;
        corrupt_->maybe_change(transport_, transport_bytes_);
        corrupt_->maybe_change(arena_, kArena);
    }
    void write(std::uint32_t offset, std::uint32_t value) {
        corrupt();
        const auto v = corrupt_ ? corrupt_->alter(value) : std::optional<std::uint32_t>(value);
        if (v) host_.write(offset, *v);
    }
    // A corrupted host may have taken the memory away: only an intact one must succeed.
    void attach(std::uint32_t index, const std::uint8_t* at, std::size_t size) {
        const int error = host_.attach(index, at, static_cast<std::uint32_t>(size));
        if (!corrupt_) {
            EXPECT_EQ(error, 0) << "attachment of buffer " << index;
        }
    }
    void mark(std::uint32_t offset, std::uint32_t value) {
        write(offset, value);
        host_.read(offset);
    }

    void initialize() {
        testing::Initialization init;
        for (const auto& [number, argument] : init.steps) {
            if (broken_ == Break::NoSecondaryId && number == testing::kSetSecondaryId) continue;
            ASSERT_EQ(host_.request(number, argument), 0);
        }
        // The configuration replay: a captured register or two, then both HSP registers cleared.
        write(0x2000, 0x400);
        write(0x3044, 2048);
        for (std::uint32_t hsp : {kMark, kAck}) {
            if (broken_ == Break::NoSecondaryId) break;
            if (broken_ == Break::NoAckClear && hsp == kAck) break;
            write(hsp, 0);
            host_.read(hsp);
        }
    }
    void wait_autoloader() {
        for (int i = 0; i < 3 && (host_.read(0x2068) & 0x100); ++i) {
        }
    }
    void program() {
        write(0x2068, 0);
        for (std::uint32_t i = 0; i < 256; ++i) {  // 1 KiB of bootloader
            write(0x2070, 0xB0000000 | i);
            if (i % 32 == 31 && !(broken_ == Break::PostedWords && i == 31)) host_.read(0x2068);
        }
        write(0x206C, 1 << 10 | 0x2000000);
        write(0x2068, 63 | 0x100100);
        if (broken_ != Break::AutoloaderWait) wait_autoloader();
        write(0x206C, 1 | 0x209C000);
        write(0x2068, (kTiles - 1) << 9 | 0x100 | 63);
        wait_autoloader();
        write(0x3044, 2048);
    }
    void fill_batch() {
        touch();
        std::memset(transport_, 0, transport_bytes_);
        std::size_t cursor = 4096;
        for (std::uint32_t slot = 0; slot < kTiles; ++slot) {
            put32(transport_ + 8 * slot, static_cast<std::uint32_t>(cursor));
            put32(transport_ + 8 * slot + 4, 17);  // 16692 bytes in 992-byte frames
            for (std::uint32_t f = 0; f < 17; ++f) {
                std::uint8_t* frame = transport_ + cursor + 1024 * f;
                put32(frame, f);
                put32(frame + 4, slot);
                put32(frame + 8, f == 16 ? 0x08000000 : 0);
                if (f == 0)
                    for (std::size_t i = 0; i < kTileBytes; ++i)
                        frame[16 + i] = static_cast<std::uint8_t>(slot + i);
                std::memset(frame + 1008, 0xFF, 16);
            }
            cursor += 17 * 1024;
        }
        if (broken_ == Break::DescriptorLeftover) transport_[600] = 1;
        if (broken_ == Break::FrameLeftover) transport_[transport_bytes_ - 1] = 1;
        if (broken_ == Break::TileImage) transport_[4096 + 17 * 1024 * 5 + 16 + 3] ^= 1;
    }
    void handshake(std::uint32_t value) {
        mark(kMark, value);
        host_.wait_clear(kMark);
    }
    void batch_handshake() {
        if (broken_ == Break::TransportRemapped) {
            // The transport moves away and fresh memory takes its place.
            void* moved = ::mremap(transport_, transport_bytes_, transport_bytes_, MREMAP_MAYMOVE);
            ::munmap(moved, transport_bytes_);
            ::mmap(transport_, transport_bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        }
        if (broken_ == Break::TransportProtected) {
            ::mprotect(transport_, transport_bytes_, PROT_NONE);
            handshake(1);
            ::mprotect(transport_, transport_bytes_, PROT_READ | PROT_WRITE);
            return;
        }
        if (broken_ != Break::TransportTouched)
            return handshake(broken_ == Break::BatchMark ? 2 : 1);
        // Tile 5's frame 2 holds garbage when the mark is written and is put right before the
        // read-back lets the device run the batch.
        std::uint8_t* frame = transport_ + 4096 + 17 * 1024 * 5 + 2 * 1024;
        const std::uint8_t kept = frame[100];
        frame[100] = static_cast<std::uint8_t>(kept ^ 0xFF);
        write(kMark, 1);
        frame[100] = kept;
        host_.read(kMark);
        host_.wait_clear(kMark);
    }
    void load() {
        program();
        attach(0, transport_, transport_bytes_);
        const std::uint32_t ccsr = host_.read(0x2000);
        for (unsigned i = 0; i < 16; ++i) write(xb_address(i), xb_control(63));
        write(0x2000, ccsr & ~0x402u);
        host_.read(0x2000);
        for (unsigned i = 0; i < 8; ++i) write(xb_address(i), xb_control(0));
        fill_batch();
        batch_handshake();
        if (broken_ != Break::LoadCutShort) {
            touch();
            std::memset(transport_, 0xFF, transport_bytes_);
            host_.wait_clear(kMark);
            if (broken_ != Break::SkipSentinel) handshake(broken_ == Break::SentinelMark ? 7 : 1);
            const std::uint32_t final_mark = broken_ == Break::SkipSentinel ? 1
                                             : broken_ == Break::FinalMark  ? 5
                                                                            : kStartupMark;
            handshake(final_mark);
            if (broken_ == Break::FinalMarkTwice) handshake(final_mark);
        }
        for (unsigned i = 0; i < 16 && broken_ != Break::NoBlockRestore; ++i)
            write(xb_address(i), xb_control(i >> 3));
        if (broken_ != Break::NoCcsrRestore) {
            write(0x2000, ccsr);
            host_.read(0x2000);
        }
        host_.detach(0);
        if (broken_ == Break::LoadCutShort) return;
        for (unsigned i = 0; i < 2; ++i) {
            const auto& w = kConfigWrites[broken_ == Break::ConfigWriteOrder ? 1 - i : i];
            write(w[0], w[1]);
        }
    }
    void attach_pages() {
        if (broken_ != Break::NoDetachAll) host_.request(testing::kDetachAll, 0);
        const std::vector<std::uint32_t> order = broken_ == Break::AttachOrder
                                                     ? std::vector<std::uint32_t>{1, 2, 3}
                                                     : std::vector<std::uint32_t>{2, 1, 3};
        for (std::uint32_t index : order) {
            if (!(broken_ == Break::NoLimitBeforePage && index == 1)) write(0x3044, 2048);
            const std::size_t past = broken_ == Break::PageOffBoundary && index == 3 ? 64 : 0;
            attach(index, page(index) + past, 4096);
        }
    }
    void start_session() {
        if (broken_ == Break::PagesBeforeStart) attach_pages();
        if (broken_ != Break::NoLimitAtStart) write(0x3044, 2048);
        mark(kMark, broken_ == Break::StartMark ? 2 : 1);
        host_.wait_clear(kAck);
        if (broken_ != Break::PagesBeforeStart) attach_pages();
        mark(kAck, 1);
        host_.wait_clear(kAck);
        if (broken_ == Break::ParkDuringSession) write(xb_address(9), xb_control(63));
        if (broken_ == Break::SecondOpen) {
            EXPECT_LT(::open(testing::kNode, O_RDWR | O_CLOEXEC), 0);
        }
    }
    void command(std::uint32_t value) {
        touch();
        put32(page(1) + 8, value);
    }
    void phase(std::uint32_t ack = 1) {
        if (broken_ != Break::NoReadyWait) host_.wait_clear(kAck);
        if (broken_ == Break::NoReadBack) {
            write(kAck, ack);
        } else {
            mark(kAck, ack);
        }
        host_.wait_clear(kAck);
    }
    // What the host does to its pages between the plain call's two phases.
    void between_phases() {
        switch (broken_) {
            case Break::OutputReadOnly:
                ::mprotect(page(3), 4096, PROT_READ);
                break;
            case Break::RawProtect:
                ::syscall(SYS_mprotect, page(3), 4096, PROT_READ);
                break;
            case Break::InputUnmapped:
                ::munmap(page(2), 4096);
                ::mmap(page(2), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
                break;
            case Break::OutputMappedOver:
                ::mmap(page(3), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
                break;
            case Break::OutputDropped:
                ::madvise(page(3), 4096, MADV_DONTNEED);
                break;
            default:
                break;
        }
    }
    void plain(unsigned acks) {
        touch();
        for (std::size_t i = 0; i < 32; ++i) page(2)[i] = static_cast<std::uint8_t>(i * 3);
        if (broken_ != Break::NoPoison) std::memset(page(3), 0xA5, 16);
        command(7);
        for (unsigned p = 0; p < acks; ++p) {
            if (p == 1) between_phases();
            phase(broken_ == Break::AckValue && p == 1 ? 2 : 1);
        }
        ::mprotect(page(3), 4096, PROT_READ | PROT_WRITE);  // as the host found it
    }
    void stream() {
        command(9);
        for (unsigned p = 0; p < 5; ++p) {
            if (p == 0) {
                touch();
                std::memset(page(2), 0x5C, 32);  // the input batch, in phase 0
            }
            phase();
        }
    }

    TestHost& host_;
    Break broken_;
    Corruptor* corrupt_;
    std::size_t transport_bytes_;
    std::uint8_t* transport_ = nullptr;
    std::uint8_t* arena_ = nullptr;
};

struct Row {
    const char* name;
    Break broken;
    const char* rule;       // the first violation recorded
    const char* noticed;    // "" when recorded as it happens
    const char* also = "";  // a rule recorded later in the same run, when the row has one
};

const Row kRows[] = {
    {"HSP acknowledge register not cleared after the replay", Break::NoAckClear,
     "hsp-cleared-after-replay", "attachment of buffer 0"},
    {"bootloader words without a status read", Break::PostedWords, "autoloader-posted-words", ""},
    {"autoloader wait skipped", Break::AutoloaderWait, "autoloader-wait", ""},
    {"batch mark other than 1", Break::BatchMark, "loader-mark", ""},
    {"descriptor area not cleared", Break::DescriptorLeftover, "batch-cleared", ""},
    {"bytes after the last frame", Break::FrameLeftover, "batch-cleared", ""},
    {"tile unlike the package's", Break::TileImage, "package-tile", ""},
    {"sentinel mark other than 1", Break::SentinelMark, "loader-mark", ""},
    {"execute sentinel skipped", Break::SkipSentinel, "load-unfinished", "transport detach"},
    {"exchange blocks not restored", Break::NoBlockRestore, "exchange-blocks-restored",
     "transport detach"},
    {"CCSR not restored", Break::NoCcsrRestore, "ccsr-restored", "transport detach"},
    {"final mark not the startup mark", Break::FinalMark, "final-mark", "session start"},
    {"load without its final mark", Break::LoadCutShort, "load-unfinished", "close"},
    {"0x3044 not written at the session start", Break::NoLimitAtStart, "session-register-0x3044",
     ""},
    {"session start mark other than 1", Break::StartMark, "session-start-mark", ""},
    {"pages attached before the start mark", Break::PagesBeforeStart, "pages-before-session-start",
     ""},
    {"package configuration writes out of order", Break::ConfigWriteOrder, "package-config-writes",
     "session start"},
    {"pages attached without a detach of all buffers", Break::NoDetachAll, "session-detach-all",
     ""},
    {"0x3044 not written before a page", Break::NoLimitBeforePage, "page-register-0x3044", ""},
    {"pages out of attach order", Break::AttachOrder, "session-attach-order", ""},
    {"acknowledgement other than 1", Break::AckValue, "acknowledgement-value", ""},
    {"output not poisoned", Break::NoPoison, "output-poison", ""},
    {"too few acknowledgements", Break::TooFewAcks, "call-acknowledgements", "next call"},
    {"acknowledgement without a call", Break::ExtraAck, "call-acknowledgements", ""},
    {"call without its last acknowledgement", Break::CallCutShort, "call-unfinished", "close"},
    {"output beyond what the device hashes", Break::HugeOutput, "call-size", ""},
    {"no initialization", Break::NoInitialization, "initialization-incomplete", ""},
    {"secondary ZOR ID and the HSP clears left out", Break::NoSecondaryId,
     "initialization-incomplete", "", "hsp-cleared-after-replay"},
    {"output page made read-only in a call", Break::OutputReadOnly, "attached-memory-changed", "",
     "host-memory-unreachable"},
    {"input page unmapped between phases", Break::InputUnmapped, "unmapped-while-attached", "",
     "slice-page"},
    {"mapping placed over the output page", Break::OutputMappedOver, "attached-memory-changed", "",
     "slice-page"},
    {"output page dropped", Break::OutputDropped, "attached-memory-changed", "", "slice-page"},
    {"transport remapped before its batch", Break::TransportRemapped, "attached-memory-changed", "",
     "batch-transport"},
    {"transport inaccessible under its batch", Break::TransportProtected, "attached-memory-changed",
     "", "host-memory-unreachable"},
    {"output page protected out of the device's sight", Break::RawProtect,
     "host-memory-unreachable", ""},
    {"second session start", Break::SecondStart, "session-start-repeated", ""},
    {"session start during a call", Break::StartInCall, "session-start-repeated", "",
     "call-unfinished"},
    {"final mark written twice", Break::FinalMarkTwice, "final-mark-repeated", ""},
    {"page attached off its page boundary", Break::PageOffBoundary, "buffer-page-aligned", ""},
    {"exchange block parked in the session", Break::ParkDuringSession,
     "exchange-blocks-outside-load", ""},
    {"node opened a second time", Break::SecondOpen, "node-opened-twice", ""},
    {"transport changed between a mark and its clear", Break::TransportTouched,
     "transport-changed-before-clear", ""},
    {"acknowledgements without a read-back", Break::NoReadBack, "handshake-reads", "next mark"},
    {"acknowledgements without a ready-wait", Break::NoReadyWait, "handshake-reads", "next mark"},
};

std::vector<nlohmann::json> violation_log() {
    std::vector<nlohmann::json> out;
    for (const auto& line : record().violation_log) out.push_back(nlohmann::json::parse(line));
    return out;
}

TEST(Conformance, TheHostThatFollowsTheProtocolLeavesNoViolation) {
    const std::string package = write_package();
    {
        TestHost host("", package, Bringup::ZorId);
        KitHost(host, Break::None).run();
        host.close();
    }
    EXPECT_THAT(record().violations, IsEmpty());
    // The work was done and checked, not skipped: every tile, every call.
    EXPECT_EQ(record().tiles.size(), kTiles);
    EXPECT_EQ(record().final_mark, kStartupMark);
    ASSERT_EQ(record().calls.size(), 2u);
    for (const auto& line : record().calls)
        EXPECT_EQ(nlohmann::json::parse(line)["completed"], true);
}

TEST(Conformance, EachBrokenRuleIsRecordedWhenTheDeviceCanTell) {
    const std::string package = write_package();
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        {
            TestHost host("", package, Bringup::ZorId);
            KitHost(host, row.broken).run();
            host.close();
        }
        const auto log = violation_log();
        ASSERT_FALSE(log.empty());
        const auto& first = log.front();
        EXPECT_EQ(first["rule"], row.rule) << first.dump();
        EXPECT_EQ(first.value("noticed", ""), row.noticed) << first.dump();
        if (*row.also != '\0') {
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& v) {
                return v["rule"] == row.also;
            })) << row.also;
        }
        // Every violation says what the rule asks and what the device got instead.
        for (const auto& v : log) {
            EXPECT_GT(v["seq"].get<std::uint64_t>(), 0u);
            EXPECT_FALSE(v["expected"].get<std::string>().empty()) << v.dump();
            EXPECT_FALSE(v["seen"].get<std::string>().empty()) << v.dump();
        }
    }
}

std::vector<nlohmann::json> call_lines() {
    std::vector<nlohmann::json> out;
    for (const auto& line : record().calls) out.push_back(nlohmann::json::parse(line));
    return out;
}

// A call the device could not finish, whatever stopped it, has its line and says so.
TEST(Conformance, ACallCutShortOrUnreachableIsRecordedUnfinished) {
    const std::string package = write_package();
    for (Break broken : {Break::StartInCall, Break::RawProtect, Break::InputUnmapped}) {
        {
            TestHost host("", package, Bringup::ZorId);
            KitHost(host, broken).run();
            host.close();
        }
        const auto lines = call_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0]["name"], "plain");
        EXPECT_EQ(lines[0]["completed"], false);
        EXPECT_FALSE(lines[0].contains("output_sha256"));
        // The calls after it still run.
        EXPECT_EQ(lines.back()["name"], "stream");
        EXPECT_EQ(lines.back()["completed"], true);
    }
}

// Whatever a host does to registers and to the memory it attached, the device never takes the
// program down, never hangs it, and writes its record. Each host runs in a child process, so
// a crash fails this test rather than ending it.
TEST(Conformance, RandomCorruptionNeverCrashesTheDeviceAndAlwaysLeavesARecord) {
    const std::string package = write_package();
    const std::string dir = zor::testing::temp_dir();
    constexpr unsigned kSequences = 300;
    // The batch and a little more: the wrong size is one more violation, the rest unchanged.
    constexpr std::size_t kSmallTransport = 2 << 20;
    for (unsigned seed = 1; seed <= kSequences; ++seed) {
        const std::string record_dir = dir + "/" + std::to_string(seed);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            {
                Corruptor corruptor(seed);
                TestHost host("", package, Bringup::ZorId, record_dir);
                KitHost(host, Break::None, &corruptor, kSmallTransport).run();
                host.close();
            }
            ::_exit(0);
        }
        int status = 0;
        pid_t done = 0;
        // Generous: only a hang runs into it.
        for (int waited = 0; (done = ::waitpid(child, &status, WNOHANG)) == 0 && waited < 30000;
             ++waited)
            ::usleep(1000);
        if (done == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "sequence " << seed << " hung";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "sequence " << seed << " ended with status " << status;
        std::ifstream events(record_dir + "/events.jsonl");
        std::string line, last;
        while (std::getline(events, line)) last = line;
        ASSERT_FALSE(last.empty()) << "sequence " << seed << " left no record";
        const auto end = nlohmann::json::parse(last)["event"];
        EXPECT_TRUE(end == "close" || end == "device error") << "sequence " << seed << ": " << end;
        EXPECT_TRUE(std::filesystem::exists(record_dir + "/violations.jsonl"));
    }
}

// A call the device will not hash is recorded with no digest rather than hashed.
TEST(Conformance, AHugeOutputIsNotHashed) {
    {
        TestHost host("", write_package(), Bringup::ZorId);
        KitHost(host, Break::HugeOutput).run();
        host.close();
    }
    const auto first = nlohmann::json::parse(record().calls.front());
    EXPECT_EQ(first["name"], "huge");
    EXPECT_EQ(first["output_bytes"], (std::uint64_t{1} << 40) + 16);
    EXPECT_TRUE(first["output_sha256"].is_null());
}

}  // namespace
}  // namespace zor::devsim
