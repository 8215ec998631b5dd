// The package reader: header checks, conversion of every field, the error kinds of a bad file,
// and its log events.

#include "package/application.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "package/package_test_support.h"
#include "tests/support/run_cli.h"

namespace zor::package {
namespace {

using fixture::raw_text;
using fixture::valid_package;

// Copies raw bytes into word-aligned storage and reads them. The division drops any trailing
// partial word, so a 43-byte input reaches the reader as 5 words, or 40 bytes.
std::expected<Application, PackageError> read_bytes(std::string_view bytes) {
    // The reader needs word-aligned input.
    std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
    // The copy is skipped for inputs under one word, where the vector may own no buffer; the
    // reader then gets an empty array.
    if (!words.empty())
        std::memcpy(static_cast<void*>(words.data()), bytes.data(),
                    words.size() * sizeof(capnp::word));
    return read_application(kj::arrayPtr(words.data(), words.size()));
}

// Serialises a builder with the fixture helper and reads the words back. This is the common path
// for tests that build a package in memory.
std::expected<Application, PackageError> read_built(capnp::MessageBuilder& message) {
    auto words = fixture::words_of(message);
    return read_application(words);
}

// Checks a failed read by its error kind and the start of its display text.
void expect_error(const std::expected<Application, PackageError>& result, PackageError::Kind kind,
                  std::string_view display_prefix) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kind) << result.error().display();
    EXPECT_TRUE(result.error().display().starts_with(display_prefix)) << result.error().display();
}

// Sets every field of a package, leaving some parts unset on purpose, and compares the whole
// converted record. Unset parts must come back as zero or empty: tile 1's addresses, segment 1's
// data and flags, the step's localIndex.
TEST(ApplicationRead, ConvertsEveryFieldInOrder) {
    capnp::MallocMessageBuilder message;
    auto app = valid_package(message);
    // initTiles replaces whatever tiles the fixture package carries.
    auto tiles = app.initTiles(2);
    tiles[0].setPhysicalTile(7);
    tiles[0].setEntryPoint(0x4C010);
    tiles[0].setCommandAddress(0x4C100);
    tiles[0].setDiagnosticAddress(0x4C200);
    auto segs = tiles[0].initSegments(2);
    segs[0].setAddress(0x4D000);
    segs[0].setMemorySize(8);
    segs[0].setData(kj::heapArray<const capnp::byte>({9, 8, 7}));
    segs[0].setFlags(0x5);
    segs[1].setAddress(0x4C000);
    segs[1].setMemorySize(4096);
    tiles[1].setPhysicalTile(3);

    auto inputs = app.initInputs(1);
    inputs[0].setName("in/x");
    inputs[0].setDtype("f32");
    auto shape = inputs[0].initShape(4);
    for (unsigned i = 0; i < 4; ++i) shape.set(i, std::array{1u, 3u, 224u, 224u}[i]);
    auto slices = inputs[0].initSlices(1);
    slices[0].setTile(7);
    slices[0].setTileAddress(0x4E000);
    // A file offset above 2^32 checks that 64-bit fields keep their full width; the page size of
    // 2^33 below does the same.
    slices[0].setFileOffset(1ull << 40);
    slices[0].setSize(64);
    app.initOutputs(1)[0].setName("out");
    app.initWeights(1)[0].setName("w");

    auto host = app.initHostExchange();
    host.setStartupMark(0xABC);
    host.setCommandPage(2);
    host.setCommandOffset(8);
    auto pages = host.initPages(1);
    pages[0].setIndex(2);
    pages[0].setSize(1ull << 33);
    host.initAttachOrder(1).set(0, 2);
    auto call = host.initCalls(1)[0];
    call.setName("fetch");
    call.setCommand(11);
    call.setPhases(2);
    call.setInvocations(4);
    auto in = call.initInputs(1)[0];
    in.setPage(2);
    in.setPageOffset(16);
    in.setFileOffset(32);
    in.setSize(48);
    call.initInputBatchEnds(1).set(0, 1);

    auto entries = app.initEntryPoints(1);
    entries[0].setName("main");
    entries[0].setCommand(1);
    entries[0].setExternalSyncs(2);
    auto writes = app.initDeviceConfigWrites(1);
    writes[0].setOffset(0x40);
    // The largest 32-bit value must pass through unchanged.
    writes[0].setValue(0xFFFFFFFF);
    auto plan = app.initProfileTiles(1)[0];
    plan.setPhysicalTile(3);
    auto step = plan.initSteps(1)[0];
    step.setPhase(5);
    step.setEpoch(6);
    step.setOperation("conv");
    step.setKind(schema::ProfileStepKind::SYNCHRONIZATION);
    step.setKernel("k1");
    auto meta = step.initMetadata(1)[0];
    meta.setName("m");
    meta.setValue("v");

    auto result = read_built(message);
    ASSERT_TRUE(result.has_value()) << result.error().display();

    Application want;
    // The compiler version is the fixture package's own, since this test never sets it.
    want.compiler_version = "brinc 1.0";
    want.tiles = {TileImage{7,
                            0x4C010,
                            0x4C100,
                            0x4C200,
                            {Segment{0x4D000, 8, {9, 8, 7}, 5}, Segment{0x4C000, 4096, {}, 0}}},
                  TileImage{3, 0, 0, 0, {}}};
    want.inputs = {Binding{"in/x", "f32", {1, 3, 224, 224}, {{7, 0x4E000, 1ull << 40, 64}}}};
    want.outputs = {Binding{"out", "", {}, {}}};
    want.weights = {Binding{"w", "", {}, {}}};
    // The host call's expected values are "fetch", 11, 2, one input slice, empty outputs, 4
    // invocations, batch ends {1}, and empty output batch ends. Parts never set on the builder
    // read as empty.
    want.host_exchange =
        HostExchange{0xABC, 2,
                     8,     {{2, 1ull << 33}},
                     {2},   {HostCall{"fetch", 11, 2, {{2, 16, 32, 48}}, {}, 4, {1}, {}}}};
    want.entry_points = {EntryPoint{"main", 1, 2}};
    want.device_config_writes = {DeviceConfigWrite{0x40, 0xFFFFFFFF}};
    want.profile_tiles = {TileProfilePlan{
        3, {ProfileStep{0, 5, 6, "conv", ProfileStepKind::Synchronization, "k1", {{"m", "v"}}}}}};
    EXPECT_EQ(*result, want);
}

TEST(ApplicationRead, HeaderMismatchIsAnIncompatiblePackage) {
    // Each case changes one header field of an otherwise valid package. Every case must give the
    // same Invalid error, with the text incompatible package header.
    struct Case {
        const char* what;
        std::function<void(schema::Application::Builder)> change;
    };
    const std::vector<Case> cases = {
        {"schema version 2", [](auto a) { a.setSchemaVersion(2); }},
        {"schema version 4", [](auto a) { a.setSchemaVersion(4); }},
        {"target in upper case", [](auto a) { a.setTarget("ZOR21"); }},
        {"other target", [](auto a) { a.setTarget("zor2"); }},
        {"target with a trailing blank", [](auto a) { a.setTarget("zor21 "); }},
        {"no target", [](auto a) { a.disownTarget(); }},
        {"tile memory base", [](auto a) { a.setTileMemoryBase(0x4D000); }},
        {"tile memory size 0x9B000", [](auto a) { a.setTileMemorySize(0x9B000); }},
    };
    // A fresh message per case keeps one case's change from leaking into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capnp::MallocMessageBuilder message;
        c.change(valid_package(message));
        auto result = read_built(message);
        expect_error(result, PackageError::Kind::Invalid,
                     "invalid package: incompatible package header");
        EXPECT_EQ(result.error().text(), "incompatible package header");
    }
}

// With a good version, the bad target surfaces as a UTF-8 error. Once the version is 2, the header
// is refused before the target text is decoded.
TEST(ApplicationRead, TargetIsNotReadWhenTheVersionDiffers) {
    std::string bad(fixture::kBadUtf8);
    capnp::MallocMessageBuilder message;
    auto app = valid_package(message);
    app.setTarget(raw_text(bad));
    expect_error(read_built(message), PackageError::Kind::Utf8, "invalid UTF-8 text: ");
    app.setSchemaVersion(2);
    expect_error(read_built(message), PackageError::Kind::Invalid,
                 "invalid package: incompatible package header");
}

TEST(ApplicationRead, EveryTextFieldMustBeUtf8) {
    std::string bad(fixture::kBadUtf8);
    using Change = std::function<void(schema::Application::Builder)>;
    // These helpers create a fresh profile step or host call. Each case's init replaces any
    // earlier list, so each case carries one bad text.
    auto step = [](schema::Application::Builder a) {
        auto plan = a.initProfileTiles(1)[0];
        return plan.initSteps(1)[0];
    };
    auto call = [](schema::Application::Builder a) { return a.initHostExchange().initCalls(1)[0]; };
    const std::vector<std::pair<const char*, Change>> cases = {
        {"compilerVersion", [&](auto a) { a.setCompilerVersion(raw_text(bad)); }},
        {"input name", [&](auto a) { a.initInputs(1)[0].setName(raw_text(bad)); }},
        {"output dtype", [&](auto a) { a.initOutputs(1)[0].setDtype(raw_text(bad)); }},
        {"weight name", [&](auto a) { a.initWeights(1)[0].setName(raw_text(bad)); }},
        {"host call name", [&](auto a) { call(a).setName(raw_text(bad)); }},
        {"entry point name", [&](auto a) { a.initEntryPoints(1)[0].setName(raw_text(bad)); }},
        {"step operation", [&](auto a) { step(a).setOperation(raw_text(bad)); }},
        {"step kernel", [&](auto a) { step(a).setKernel(raw_text(bad)); }},
        {"metadata name", [&](auto a) { step(a).initMetadata(1)[0].setName(raw_text(bad)); }},
        {"metadata value", [&](auto a) { step(a).initMetadata(1)[0].setValue(raw_text(bad)); }},
        {"surrogate code point", [&](auto a) { a.setCompilerVersion("a\xed\xa0\x80"); }},
        {"overlong encoding", [&](auto a) { a.setCompilerVersion("\xc0\xaf"); }},
        {"truncated sequence", [&](auto a) { a.setCompilerVersion("\xe2\x82"); }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        capnp::MallocMessageBuilder message;
        change(valid_package(message));
        auto result = read_built(message);
        expect_error(result, PackageError::Kind::Utf8, "invalid UTF-8 text: ");
        // UTF-8 errors carry a cause whose display equals the error's text, as PackageError's
        // constructor builds it.
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_EQ(result.error().cause()->display(), result.error().text());
    }
}

TEST(ApplicationRead, UnknownStepKindIsASchemaEnumError) {
    // 4 is the first number past the four defined kinds, and 0xFFFF is the largest 16-bit value.
    // The error text is the number in decimal, so the second case reads 65535.
    for (std::uint16_t kind : {4, 0xFFFF}) {
        capnp::MallocMessageBuilder message;
        auto app = valid_package(message);
        auto step = app.initProfileTiles(1)[0].initSteps(1)[0];
        step.setKind(static_cast<schema::ProfileStepKind>(kind));
        auto result = read_built(message);
        expect_error(result, PackageError::Kind::SchemaEnum, "unknown schema enum value: ");
        EXPECT_EQ(result.error().text(), std::to_string(kind));
    }
}

// compilerVersion comes before profileTiles in ordinal order. The step kind is spoiled first while
// building, yet the earlier field's UTF-8 error is the one returned.
TEST(ApplicationRead, TheFirstBadFieldOfTheFileIsReported) {
    // A bad step kind comes after a bad compiler version in the file's field order.
    capnp::MallocMessageBuilder message;
    auto app = valid_package(message);
    app.initProfileTiles(1)[0].initSteps(1)[0].setKind(static_cast<schema::ProfileStepKind>(9));
    std::string bad(fixture::kBadUtf8);
    app.setCompilerVersion(raw_text(bad));
    expect_error(read_built(message), PackageError::Kind::Utf8, "invalid UTF-8 text: ");
}

TEST(ApplicationRead, ValidationIsTheLastStep) {
    capnp::MallocMessageBuilder message;
    auto app = valid_package(message);
    // An offset of 2 on its own trips the device configuration check.
    app.initDeviceConfigWrites(1)[0].setOffset(2);
    expect_error(read_built(message), PackageError::Kind::Invalid,
                 "invalid package: unaligned or duplicate device configuration write");
    // A decoding fault wins over a validation fault: validation only sees a complete record.
    std::string bad(fixture::kBadUtf8);
    // The config write is still at offset 2 here, so the result shows that every field is decoded
    // before any validation is tried.
    app.initEntryPoints(1)[0].setName(raw_text(bad));
    expect_error(read_built(message), PackageError::Kind::Utf8, "invalid UTF-8 text: ");
}

TEST(ApplicationRead, MissingPartsReadAsEmpty) {
    capnp::MallocMessageBuilder message;
    auto app = valid_package(message);
    // A missing compiler version pointer reads as an empty string, not as an error. The host
    // exchange and lists that the fixture leaves unset read as defaults.
    app.disownCompilerVersion();
    auto result = read_built(message);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->compiler_version, "");
    EXPECT_EQ(result->host_exchange, HostExchange{});
    EXPECT_TRUE(result->inputs.empty() && result->outputs.empty() && result->weights.empty());
    EXPECT_TRUE(result->entry_points.empty() && result->device_config_writes.empty());
    EXPECT_TRUE(result->profile_tiles.empty());
}

TEST(ApplicationRead, HostCallWithoutInvocationsRunsOnce) {
    capnp::MallocMessageBuilder message;
    auto app = valid_package(message);
    auto host = app.initHostExchange();
    auto page = host.initPages(1)[0];
    page.setIndex(0);
    page.setSize(4);
    // invocations is never set on this call, so its stored bits stay zero and the record reads 1.
    host.initCalls(1)[0].setName("go");
    auto result = read_built(message);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(result->host_exchange.calls.size(), 1u);
    EXPECT_EQ(result->host_exchange.calls[0].invocations, 1u);
}

TEST(ApplicationRead, SegmentWithoutDataKeepsItsMemorySize) {
    capnp::MallocMessageBuilder message;
    auto segment = valid_package(message).getTiles()[0].getSegments()[0];
    segment.setMemorySize(4096);
    // Without data, the segment keeps its memory size of 4096 and reads with an empty byte vector.
    segment.disownData();
    auto result = read_built(message);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->tiles[0].segments[0].memory_size, 4096u);
    EXPECT_TRUE(result->tiles[0].segments[0].data.empty());
}

TEST(ApplicationRead, OnlyTheFirstMessageIsRead) {
    capnp::MallocMessageBuilder first;
    valid_package(first).setCompilerVersion("first");
    capnp::MallocMessageBuilder second;
    // The second message would be refused for its schema version, and junk follows it. Success
    // shows that the reader stops after the first message.
    valid_package(second).setSchemaVersion(1);
    auto result = read_bytes(fixture::bytes_of(first) + fixture::bytes_of(second) + "junk");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->compiler_version, "first");
}

TEST(ApplicationRead, EmptyTruncatedAndGarbageFilesAreCapnpErrors) {
    capnp::MallocMessageBuilder message;
    valid_package(message);
    std::string whole = fixture::bytes_of(message);
    // Every prefix shorter than the whole file must fail, from the empty file up to one byte
    // short. Since read_bytes drops partial words, runs of eight prefixes reach the reader as the
    // same words.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        expect_error(read_bytes(whole.substr(0, n)), PackageError::Kind::Capnp,
                     "Cap'n Proto error: ");
    }
    // A segment table announcing more segments than the file holds, and plain text.
    expect_error(read_bytes(std::string("\xff\xff\xff\x7f\0\0\0\0", 8)), PackageError::Kind::Capnp,
                 "Cap'n Proto error: ");
    // Plain text is taken as a segment table and pointers, and must still end in a Capnp error
    // rather than a result.
    expect_error(read_bytes("this is not a package, only some text....."),
                 PackageError::Kind::Capnp, "Cap'n Proto error: ");
}

TEST(ApplicationRead, RootThatIsNotAStructIsACapnpError) {
    // Segment table (one segment of one word), then a list pointer as the root.
    std::string bytes(
        "\0\0\0\0\1\0\0\0"
        "\1\0\0\0\0\0\0\0",
        16);
    // The first word declares one segment of one word. The root word's low two bits are 01, the
    // Cap'n Proto list-pointer tag, so it cannot be read as the Application struct.
    expect_error(read_bytes(bytes), PackageError::Kind::Capnp, "Cap'n Proto error: ");
}

TEST(ApplicationRead, EverySingleByteCorruptionReadsOrFailsCleanly) {
    capnp::MallocMessageBuilder message;
    auto app = valid_package(message);
    app.initInputs(1)[0].setName("in");
    app.initProfileTiles(1)[0].initSteps(1)[0].setOperation("op");
    std::string whole = fixture::bytes_of(message);
    // Each byte is flipped three ways (low bit, high bit, all bits), giving three reads per byte.
    for (std::size_t i = 0; i < whole.size(); ++i) {
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            std::string bytes = whole;
            bytes[i] = static_cast<char>(bytes[i] ^ flip);
            auto result = read_bytes(bytes);
            // All or nothing: whatever comes back has passed validation.
            if (result) {
                // A corrupted file may still read, for example when the flip lands inside text
                // content. The record then has to pass validate().
                EXPECT_TRUE(result->validate().has_value()) << i;
            }
        }
    }
}

TEST(ApplicationRead, PointersAliasingOneBlobAreRefused) {
    // 4096 segments over one 128 KiB blob: a 230 KB file that would make the reader copy
    // 512 MiB.
    auto words = fixture::aliasing_package(4096, 16384);
    // This file frames correctly, yet the reader must refuse it with a Capnp error instead of
    // copying the shared blob once per segment.
    auto result = read_application(kj::arrayPtr(words.data(), words.size()));
    expect_error(result, PackageError::Kind::Capnp, "Cap'n Proto error: ");
    // The same layout with a single segment is an honest package, and reads (the blob is larger
    // than the segment's memory size, so it then fails validation as an invalid segment).
    auto honest = fixture::aliasing_package(1, 16384);
    // With one segment the blob reads and fails only the later validation. So the refusal depends
    // on how many pointers share the blob, not on its size.
    expect_error(read_application(kj::arrayPtr(honest.data(), honest.size())),
                 PackageError::Kind::Invalid, "invalid package: invalid segment on tile 0");
}

TEST(ApplicationRead, LargeHonestPackageIsRead) {
    // 72 MiB of segment data, more than the reader library's own default traversal bound.
    constexpr unsigned kTiles = 128;
    // 128 tiles × 576 KiB = 73728 KiB = 72 MiB. That is above the library's default traversal
    // limit of 64 MiB, so reading it shows the reader allows more than that default.
    constexpr unsigned kBytes = 576 * 1024;
    capnp::MallocMessageBuilder message;
    auto app = valid_package(message);
    auto tiles = app.initTiles(kTiles);
    for (unsigned t = 0; t < kTiles; ++t) {
        tiles[t].setPhysicalTile(t);
        auto segment = tiles[t].initSegments(1)[0];
        segment.setAddress(0x4C000);
        segment.setMemorySize(kBytes);
        auto data = segment.initData(kBytes);
        // Each tile's bytes are filled with its own index. The last byte of tile 77 then proves
        // the data came from the right tile and was copied to its end.
        std::memset(data.begin(), int(t), kBytes);
    }
    auto result = read_built(message);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(result->tiles.size(), kTiles);
    EXPECT_EQ(result->tiles[77].segments[0].data.size(), kBytes);
    EXPECT_EQ(result->tiles[77].segments[0].data[kBytes - 1], 77);
}

// A log sink that records every event. It installs itself for its lifetime, so a Capture made
// after the package is built sees only the read's events.
class Capture final : public log::Sink {
  public:
    struct Event {
        log::Level level;
        std::string target, message;
        std::vector<std::pair<std::string, log::Value>> fields;
    };
    Capture() { log::set_sink(this); }
    ~Capture() override { log::set_sink(nullptr); }
    // Enabled for every target and level, so no event is filtered out before write.
    bool enabled(std::string_view, log::Level) const override { return true; }
    void write(std::string_view target, log::Level level, std::string_view message,
               std::initializer_list<log::Field> fields) override {
        // Target, message and field names arrive as views and are copied, since they need not
        // outlive the call.
        Event e{level, std::string(target), std::string(message), {}};
        for (const auto& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
        events.push_back(std::move(e));
    }
    std::vector<Event> events;
};

TEST(ApplicationRead, LogsTheStartAndTheResult) {
    capnp::MallocMessageBuilder message;
    auto app = valid_package(message);
    app.initTiles(2)[1].setPhysicalTile(1);
    Capture capture;
    ASSERT_TRUE(read_built(message).has_value());
    // There must be exactly two events, in order: a start event without fields, then a result
    // event with the tile count and the compiler version.
    ASSERT_EQ(capture.events.size(), 2u);
    EXPECT_EQ(capture.events[0].message, "reading application package");
    EXPECT_EQ(capture.events[0].level, log::Level::Info);
    EXPECT_EQ(capture.events[0].target, "zor_package");
    EXPECT_TRUE(capture.events[0].fields.empty());
    EXPECT_EQ(capture.events[1].message, "application package read");
    EXPECT_EQ(capture.events[1].level, log::Level::Info);
    ASSERT_EQ(capture.events[1].fields.size(), 2u);
    EXPECT_EQ(capture.events[1].fields[0].first, "tiles");
    // The count of 2 comes from initTiles(2) and is logged as an unsigned 64-bit value.
    EXPECT_EQ(capture.events[1].fields[0].second, log::Value(std::uint64_t{2}));
    EXPECT_EQ(capture.events[1].fields[1].first, "compiler");
    EXPECT_EQ(capture.events[1].fields[1].second, log::Value(std::string("brinc 1.0")));
}

TEST(ApplicationRead, NoResultEventOnFailure) {
    capnp::MallocMessageBuilder message;
    valid_package(message).setSchemaVersion(2);
    Capture capture;
    // A refused header leaves only the start event; no result event is written on failure.
    ASSERT_FALSE(read_built(message).has_value());
    ASSERT_EQ(capture.events.size(), 1u);
    EXPECT_EQ(capture.events[0].message, "reading application package");
}

TEST(ApplicationRead, ReadsFromADescriptorToItsEnd) {
    capnp::MallocMessageBuilder message;
    valid_package(message).setCompilerVersion("from a pipe");
    std::string bytes = fixture::bytes_of(message);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The whole message is written before reading, so it must fit in the pipe's buffer. Closing
    // the write end gives the reader end of file.
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fds[1]);
    // A pipe cannot seek, so reading succeeds here without any repositioning of the descriptor.
    auto result = Application::read(fds[0]);
    ::close(fds[0]);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->compiler_version, "from a pipe");
}

using zor::testing::TempFile;

TEST(ApplicationRead, ReadsARegularFile) {
    capnp::MallocMessageBuilder message;
    valid_package(message).setCompilerVersion("from a file");
    std::string bytes = fixture::bytes_of(message);
    {
        TempFile file(bytes);
        auto result = Application::read(file.fd());
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->compiler_version, "from a file");
    }
    {
        // Bytes after the message, down to a partial word, are not part of it.
        TempFile file(bytes + "abc");
        auto result = Application::read(file.fd());
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->compiler_version, "from a file");
    }
    {
        // A descriptor already moved past a prefix is read from where it stands.
        TempFile file("12345678" + bytes);
        // The descriptor is moved past the 8-byte prefix, exactly one word, and the message is
        // read from there.
        ASSERT_EQ(::lseek(file.fd(), 8, SEEK_SET), 8);
        auto result = Application::read(file.fd());
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->compiler_version, "from a file");
    }
    {
        // An empty file gives a Capnp error.
        TempFile file("");
        expect_error(Application::read(file.fd()), PackageError::Kind::Capnp,
                     "Cap'n Proto error: ");
    }
    {
        // Cutting the last 9 bytes leaves fewer bytes than the message's segment table announces.
        TempFile file(bytes.substr(0, bytes.size() - 9));
        expect_error(Application::read(file.fd()), PackageError::Kind::Capnp,
                     "Cap'n Proto error: ");
    }
}

TEST(ApplicationRead, UnreadableDescriptorIsACapnpError) {
    // A directory can be opened read-only, but reading from it fails. That failure must surface as
    // a Capnp error.
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto result = Application::read(fd);
    ::close(fd);
    expect_error(result, PackageError::Kind::Capnp, "Cap'n Proto error: ");
}

}  // namespace
}  // namespace zor::package
