/*
 * Tests for `ProfileReport::read`. The first test pins the wire layout of every profile struct and
 * the step-kind enum. The rest build messages with `MallocMessageBuilder` and flatten them through
 * `words_of`, or write raw words by hand. They then check what the reader returns: each field, the
 * step numbering, accepted schema versions, the error kind for each bad field, and the refusal of
 * aliased or malformed files.
 */
#include "package/profile_report.h"

#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstring>

#include "package/profile.capnp.h"

namespace zor::package {
namespace {

namespace s = schema;

// ---- the wire layout -------------------------------------------------------------------------

struct Slot {
    // Name of the field that must sit at this position in the struct's field list.
    const char* field;
    // True for a pointer-section field; `first` then holds its pointer index rather than a bit.
    bool pointer;
    unsigned first;  // first data bit, or pointer index
    unsigned last;   // last data bit (equal to first for pointers)
};

// Expected shape of one struct: data section size in words, pointer section size, and its fields
// in schema order.
struct Layout {
    capnp::StructSchema schema;
    unsigned data_words;
    unsigned pointers;
    std::vector<Slot> slots;
};

// Width in bits of the data-field types the profile schema uses. It returns 0 for every other
// type, pointers included, which the test uses to tell the two kinds of field apart.
unsigned bits_of(capnp::schema::Type::Which type) {
    switch (type) {
        case capnp::schema::Type::UINT32:
            return 32;
        case capnp::schema::Type::UINT64:
            return 64;
        case capnp::schema::Type::ENUM:
            return 16;
        default:
            return 0;
    }
}

// Pins each struct's sections and field positions. For `ProfileStep`, the byte offsets 0, 4, 8 and
// 12 and pointers 0 to 2 are exactly where `view_step` in step_interning.cpp reads the raw words.
TEST(ProfileSchemaTest, EveryFieldSitsWhereTheFileFormatPutsIt) {
    const Layout layouts[] = {
        {capnp::Schema::from<s::Profile>(),
         2,
         1,
         {{"schemaVersion", false, 0, 31}, {"clockHz", false, 64, 127}, {"tiles", true, 0, 0}}},
        {capnp::Schema::from<s::TileProfile>(),
         1,
         1,
         {{"physicalTile", false, 0, 31}, {"samples", true, 0, 0}}},
        {capnp::Schema::from<s::CycleSample>(),
         1,
         1,
         {{"step", true, 0, 0}, {"startCycle", false, 0, 31}, {"endCycle", false, 32, 63}}},
        {capnp::Schema::from<s::ProfileStep>(),
         2,
         3,
         {{"localIndex", false, 0, 31},
          {"phase", false, 32, 63},
          {"epoch", false, 64, 95},
          {"operation", true, 0, 0},
          {"kind", false, 96, 111},
          {"kernel", true, 1, 1},
          {"metadata", true, 2, 2}}},
        {capnp::Schema::from<s::MetadataEntry>(),
         0,
         2,
         {{"name", true, 0, 0}, {"value", true, 1, 1}}},
    };
    for (const auto& layout : layouts) {
        auto proto = layout.schema.getProto();
        SCOPED_TRACE(proto.getDisplayName().cStr());
        // Section sizes in words; a schema edit that adds or widens a field changes these.
        EXPECT_EQ(proto.getStruct().getDataWordCount(), layout.data_words);
        EXPECT_EQ(proto.getStruct().getPointerCount(), layout.pointers);
        auto fields = layout.schema.getFields();
        // ASSERT rather than EXPECT, so `layout.slots[i]` below is never indexed past its end.
        ASSERT_EQ(fields.size(), layout.slots.size());
        for (unsigned i = 0; i < fields.size(); ++i) {
            const Slot& want = layout.slots[i];
            auto field = fields[i].getProto();
            EXPECT_STREQ(field.getName().cStr(), want.field);
            // The i-th field must carry ordinal @i, so `CycleSample`'s pointer `step` is @0 even
            // though its data fields follow.
            EXPECT_EQ(field.getOrdinal().getExplicit(), i) << want.field;
            auto slot = field.getSlot();
            // Cap'n Proto stores a field XORed with its default, so an explicit default would
            // change the stored bits that the raw-word reader takes as the value.
            EXPECT_FALSE(slot.getHadExplicitDefault()) << want.field;
            unsigned bits = bits_of(slot.getType().which());
            if (want.pointer) {
                EXPECT_EQ(bits, 0u) << want.field;
                EXPECT_EQ(slot.getOffset(), want.first) << want.field;
            } else {
                ASSERT_NE(bits, 0u) << want.field;
                // A data slot's offset counts units of the field's own width. For example, `kind`
                // is an ENUM at offset 6, giving bits 6*16 = 96 through 111.
                EXPECT_EQ(slot.getOffset() * bits, want.first) << want.field;
                EXPECT_EQ(slot.getOffset() * bits + bits - 1, want.last) << want.field;
            }
        }
    }
    // The enumerants must be ordinals 0 to 3 in the same order as `ProfileStepKind`, because the
    // reader casts the stored number straight to that enum.
    auto kinds = capnp::Schema::from<s::StepKind>().getEnumerants();
    ASSERT_EQ(kinds.size(), 4u);
    const char* names[] = {"exchange", "compute", "synchronization", "idle"};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_STREQ(kinds[i].getProto().getName().cStr(), names[i]);
        EXPECT_EQ(kinds[i].getOrdinal(), i);
    }
}

// ---- reading ---------------------------------------------------------------------------------

MessageWords words_of(capnp::MessageBuilder& message) {
    // Serialises to the flat form, a segment table and then segments, and feeds it through the
    // same byte entry point a file's contents use.
    auto flat = capnp::messageToFlatArray(message);
    auto bytes = flat.asBytes();
    return message_words_from_bytes(
        std::string_view(reinterpret_cast<const char*>(bytes.begin()), bytes.size()));
}

// Sets fixed numbers (index 7, phase 2, epoch 1) so two filled steps differ only in operation,
// kind and kernel unless a test changes more. Metadata is left empty.
void fill_step(s::ProfileStep::Builder step, const char* operation, s::StepKind kind,
               const char* kernel) {
    step.setLocalIndex(7);
    step.setPhase(2);
    step.setEpoch(1);
    step.setOperation(operation);
    step.setKind(kind);
    step.setKernel(kernel);
}

TEST(ProfileReportTest, ReadsEveryFieldInFileOrder) {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<s::Profile>();
    root.setSchemaVersion(2);
    root.setClockHz(1'850'000'000);
    auto tiles = root.initTiles(3);
    tiles[0].setPhysicalTile(9);
    auto samples = tiles[0].initSamples(2);
    fill_step(samples[0].initStep(), "layer0/matmul", s::StepKind::COMPUTE, "mm");
    auto md = samples[0].getStep().initMetadata(2);
    md[0].setName("dtype");
    md[0].setValue("f16");
    md[1].setName("shape");
    md[1].setValue("[1, 2]");
    samples[0].setStartCycle(4'294'967'000u);
    // End before start, as after a 32-bit counter wrap: the reader neither reorders nor rejects
    // it.
    samples[0].setEndCycle(100);  // wrapped: kept as read
    samples[1].setStartCycle(5);
    samples[1].setEndCycle(3);    // no step: the default step
    tiles[1].setPhysicalTile(9);  // duplicate numbers are both kept
    tiles[2].setPhysicalTile(4);  // and an empty sample list stays

    auto report = ProfileReport::read(words_of(message));
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->clock_hz, 1'850'000'000u);
    ASSERT_EQ(report->tiles.size(), 3u);
    EXPECT_EQ(report->tiles[0].physical_tile, 9u);
    EXPECT_EQ(report->tiles[1].physical_tile, 9u);
    EXPECT_EQ(report->tiles[2].physical_tile, 4u);
    // A tile with no samples is kept as an entry with an empty list, not dropped.
    EXPECT_TRUE(report->tiles[2].samples.empty());
    ASSERT_EQ(report->tiles[0].samples.size(), 2u);
    // Counts samples over all tiles: 2 + 0 + 0 = 2.
    EXPECT_EQ(report->sample_count(), 2u);

    const CycleSample& first = report->tiles[0].samples[0];
    ProfileStep expected{7,
                         2,
                         1,
                         "layer0/matmul",
                         ProfileStepKind::Compute,
                         "mm",
                         {{"dtype", "f16"}, {"shape", "[1, 2]"}}};
    EXPECT_EQ(report->step_of(first), expected);
    EXPECT_EQ(first.start_cycle, 4'294'967'000u);
    EXPECT_EQ(first.end_cycle, 100u);
    const CycleSample& second = report->tiles[0].samples[1];
    // A sample without a step resolves to the default `ProfileStep`, which is numbered like any
    // other distinct value and so becomes `steps[1]`.
    EXPECT_EQ(report->step_of(second), ProfileStep{});
    EXPECT_EQ(report->step_of(second).kind, ProfileStepKind::Exchange);
    EXPECT_EQ(report->steps, (std::vector<ProfileStep>{expected, ProfileStep{}}));
    EXPECT_EQ(second.start_cycle, 5u);
    EXPECT_EQ(second.end_cycle, 3u);
}

// Steps are numbered by first use over all tiles; any field, the position in the plan included,
// tells two steps apart.
TEST(ProfileReportTest, DistinctStepsAreNumberedOnceInOrderOfFirstUse) {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<s::Profile>();
    root.setSchemaVersion(3);
    auto tiles = root.initTiles(3);
    auto first = tiles[0].initSamples(4);
    fill_step(first[0].initStep(), "op", s::StepKind::COMPUTE, "k");
    fill_step(first[1].initStep(), "op", s::StepKind::COMPUTE, "k");
    fill_step(first[2].initStep(), "op", s::StepKind::COMPUTE, "k2");
    fill_step(first[3].initStep(), "op", s::StepKind::COMPUTE, "k");
    first[3].getStep().initMetadata(1)[0].setName("n");
    auto second = tiles[2].initSamples(4);
    fill_step(second[0].initStep(), "op", s::StepKind::COMPUTE, "k2");
    fill_step(second[1].initStep(), "op", s::StepKind::COMPUTE, "k");
    second[1].getStep().setLocalIndex(8);
    fill_step(second[2].initStep(), "op", s::StepKind::IDLE, "k");
    fill_step(second[3].initStep(), "op", s::StepKind::COMPUTE, "k");

    auto report = ProfileReport::read(words_of(message));
    ASSERT_TRUE(report) << report.error().display();
    std::vector<std::vector<std::uint32_t>> indexes;
    for (const auto& tile : report->tiles) {
        indexes.emplace_back();
        for (const auto& sample : tile.samples) indexes.back().push_back(sample.step);
    }
    // Traced: tile 0 gives k→0, k→0, k2→1, and k with metadata "n"→2. Tile 1 is empty. Tile 2
    // gives k2→1, local index 8→3, Idle→4, and the same value as tile 0's first→0.
    EXPECT_EQ(indexes, (std::vector<std::vector<std::uint32_t>>{{0, 0, 1, 2}, {}, {1, 3, 4, 0}}));
    ASSERT_EQ(report->steps.size(), 5u);
    EXPECT_EQ(report->steps[0].kernel, "k");
    EXPECT_EQ(report->steps[1].kernel, "k2");
    ASSERT_EQ(report->steps[2].metadata.size(), 1u);
    EXPECT_EQ(report->steps[2].metadata[0].name, "n");
    EXPECT_EQ(report->steps[3].local_index, 8u);
    EXPECT_EQ(report->steps[4].kind, ProfileStepKind::Idle);
}

// Enough distinct steps that the reader's table grows several times on the way: repeats still
// find their first number.
TEST(ProfileReportTest, ManyDistinctStepsKeepTheirNumbers) {
    // With the table starting small and growing past half full, 1000 distinct steps force several
    // regrowths.
    constexpr unsigned kDistinct = 1000;
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<s::Profile>();
    root.setSchemaVersion(1);
    auto samples = root.initTiles(1)[0].initSamples(3 * kDistinct);
    for (unsigned i = 0; i < samples.size(); ++i) {
        // Phases 0..999 in a scrambled order, three times over.
        const unsigned phase = (i % kDistinct) * 7919 % kDistinct;
        fill_step(samples[i].initStep(), "op", s::StepKind::COMPUTE, "k");
        samples[i].getStep().setPhase(phase);
    }
    auto report = ProfileReport::read(words_of(message));
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->steps.size(), kDistinct);
    const auto& got = report->tiles[0].samples;
    for (unsigned i = 0; i < got.size(); ++i) {
        // The first round numbers steps 0..999 in order, and samples i+1000 and i+2000 must find
        // the number sample i got.
        ASSERT_EQ(got[i].step, i % kDistinct) << i;
        ASSERT_EQ(report->step_of(got[i]).phase, (i % kDistinct) * 7919 % kDistinct) << i;
    }
}

// A sample's step index past the table (only a report built in memory can hold one) reads as
// the empty step, in a slot of its own.
TEST(ProfileReportTest, AStepIndexPastTheTableIsTheEmptyStep) {
    // Built directly in memory, without `read`, so a step index can exceed `steps`.
    ProfileReport report;
    report.steps.push_back(ProfileStep{1, 2, 3, "op", ProfileStepKind::Idle, "k", {}});
    const CycleSample known{0, 0, 1};
    const CycleSample past{9, 0, 1};
    // One known step plus one slot for out-of-table indexes makes 2.
    EXPECT_EQ(report.step_slots(), 2u);
    EXPECT_EQ(report.step_slot(known), 0u);
    EXPECT_EQ(report.step_slot(past), 1u);
    EXPECT_EQ(report.step_of(known).operation, "op");
    EXPECT_EQ(report.step_of(past), ProfileStep{});
}

struct VersionCase {
    std::uint32_t version;
    bool accepted;
};

// Only versions 1 to 3 read. Each other version yields an Invalid error whose text names the
// number.
TEST(ProfileReportTest, AcceptsSchemaVersionsOneToThree) {
    for (auto [version, accepted] :
         {VersionCase{0, false}, VersionCase{1, true}, VersionCase{2, true}, VersionCase{3, true},
          VersionCase{4, false}, VersionCase{0xffffffff, false}}) {
        capnp::MallocMessageBuilder message;
        message.initRoot<s::Profile>().setSchemaVersion(version);
        auto report = ProfileReport::read(words_of(message));
        EXPECT_EQ(report.has_value(), accepted) << version;
        if (!accepted) {
            // Stops this iteration before `error()` could be called on a report that holds a
            // value.
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error(), PackageError::invalid("unsupported profile schema version " +
                                                            std::to_string(version)));
        }
    }
}

// A report whose one sample is made bad by `spoil`; every other field is valid.
std::expected<ProfileReport, PackageError> read_spoiled(
    const std::function<void(s::CycleSample::Builder)>& spoil) {
    // Sample 0 is a valid step with an empty kernel. Sample 1 is valid until `spoil` changes it,
    // so any failure comes from the spoiled field.
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<s::Profile>();
    root.setSchemaVersion(1);
    auto samples = root.initTiles(1)[0].initSamples(2);
    fill_step(samples[0].initStep(), "good", s::StepKind::IDLE, "");
    fill_step(samples[1].initStep(), "op", s::StepKind::COMPUTE, "k");
    // One empty metadata entry gives the metadata cases something to spoil.
    samples[1].getStep().initMetadata(1);
    spoil(samples[1]);
    return ProfileReport::read(words_of(message));
}

// 0xff never occurs in UTF-8. Only the first byte is overwritten, so the text must be non-empty,
// which is why the metadata cases store "ab" first.
void set_bad_utf8(capnp::Text::Builder text) {
    // Overwrite the text's bytes in place: the builder would not let us store bad UTF-8.
    text.begin()[0] = static_cast<char>(0xff);
}

TEST(ProfileReportTest, BadFieldsFailWithTheirKind) {
    struct Case {
        const char* what;
        std::function<void(s::CycleSample::Builder)> spoil;
        PackageError::Kind kind;
    };
    const Case cases[] = {
        {"kind 4", [](auto smp) { smp.getStep().setKind(static_cast<s::StepKind>(4)); },
         PackageError::Kind::SchemaEnum},
        {"operation", [](auto smp) { set_bad_utf8(smp.getStep().getOperation()); },
         PackageError::Kind::Utf8},
        {"kernel", [](auto smp) { set_bad_utf8(smp.getStep().getKernel()); },
         PackageError::Kind::Utf8},
        {"metadata name",
         [](auto smp) {
             smp.getStep().getMetadata()[0].setName("ab");
             set_bad_utf8(smp.getStep().getMetadata()[0].getName());
         },
         PackageError::Kind::Utf8},
        {"metadata value",
         [](auto smp) {
             smp.getStep().getMetadata()[0].setValue("ab");
             set_bad_utf8(smp.getStep().getMetadata()[0].getValue());
         },
         PackageError::Kind::Utf8},
    };
    for (const auto& c : cases) {
        auto report = read_spoiled(c.spoil);
        ASSERT_FALSE(report) << c.what;
        EXPECT_EQ(report.error().kind(), c.kind) << c.what;
    }
    auto kind4 = read_spoiled(cases[0].spoil);
    // The enum error's text carries the stored number.
    EXPECT_EQ(kind4.error().display(), "unknown schema enum value: 4");
}

// With both a bad operation text and kind 9, the expected error is Utf8, fixing which check runs
// first.
TEST(ProfileReportTest, OperationIsCheckedBeforeKind) {
    auto report = read_spoiled([](auto smp) {
        set_bad_utf8(smp.getStep().getOperation());
        smp.getStep().setKind(static_cast<s::StepKind>(9));
    });
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), PackageError::Kind::Utf8);
}

// ---- hostile files ---------------------------------------------------------------------------

std::uint64_t struct_pointer(std::int64_t offset, std::uint16_t data, std::uint16_t pointers) {
    // Struct pointer: kind 0 in bits 0–1, signed word offset from the pointer's end in bits 2–31,
    // data words in 32–47, pointers in 48–63.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
           (static_cast<std::uint64_t>(data) << 32) | (static_cast<std::uint64_t>(pointers) << 48);
}

// List pointer: kind 1, element size 7 (inline composite) in bits 32–34, and the element words,
// not counting the tag, in bits 35–63.
std::uint64_t composite_list_pointer(std::int64_t offset, std::uint32_t words) {
    return 1 | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
           (7ULL << 32) | (static_cast<std::uint64_t>(words) << 35);
}

// A small message whose `tiles` tile entries all point at one shared list of `samples`
// samples: reading it naively copies that list once per tile.
std::string aliased_profile(std::uint32_t tiles, std::uint32_t samples) {
    // Layout: root at word 1, tiles tag at 4, and tile t at words 5+2t and 6+2t. Every tile's
    // samples pointer lands on the one tag at `shared`. With 1 tile, shared = 7, the pointer sits
    // at word 6, and its offset is 7-6-1 = 0.
    std::vector<std::uint64_t> seg;
    seg.push_back(struct_pointer(0, 2, 1));               // 0: root -> 1
    seg.push_back(3);                                     // 1: schemaVersion
    seg.push_back(0);                                     // 2: clockHz
    seg.push_back(composite_list_pointer(0, tiles * 2));  // 3: tiles -> 4
    // In a composite tag the offset field carries the element count.
    seg.push_back(struct_pointer(tiles, 1, 1));           // 4: tag
    std::size_t shared = 5 + 2 * static_cast<std::size_t>(tiles);
    for (std::uint32_t t = 0; t < tiles; ++t) {
        seg.push_back(t);  // physicalTile
        std::size_t at = seg.size();
        seg.push_back(
            composite_list_pointer(static_cast<std::int64_t>(shared - at - 1), samples * 2));
    }
    seg.push_back(struct_pointer(samples, 1, 1));
    for (std::uint32_t i = 0; i < samples; ++i) {
        // One data word per sample: startCycle i in the low half, endCycle 0. The null pointer
        // word means no step.
        seg.push_back(i);
        seg.push_back(0);
    }
    std::string bytes(8 + seg.size() * 8, '\0');
    // Flat-array header: segment count minus one (0 for one segment), then that segment's size in
    // words.
    std::uint32_t header[2] = {0, static_cast<std::uint32_t>(seg.size())};
    std::memcpy(bytes.data(), header, 8);
    std::memcpy(bytes.data() + 8, seg.data(), seg.size() * 8);
    return bytes;
}

TEST(ProfileReportTest, AliasedBlobIsRefusedInsteadOfCopiedOverAndOver) {
    // 3,000 tiles x 3,000 samples would be nine million samples from 100 KB.
    auto report = ProfileReport::read(message_words_from_bytes(aliased_profile(3000, 3000)));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), PackageError::Kind::Capnp);
    // The same construction with one tile is an honest message and reads.
    auto honest = ProfileReport::read(message_words_from_bytes(aliased_profile(1, 3000)));
    ASSERT_TRUE(honest) << honest.error().display();
    EXPECT_EQ(honest->sample_count(), 3000u);
}

TEST(ProfileReportTest, MalformedFilesAreCapnpErrors) {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<s::Profile>();
    root.setSchemaVersion(1);
    fill_step(root.initTiles(1)[0].initSamples(1)[0].initStep(), "op", s::StepKind::COMPUTE, "k");
    auto flat = capnp::messageToFlatArray(message);
    std::string good(reinterpret_cast<const char*>(flat.asBytes().begin()), flat.asBytes().size());

    std::string huge_table = good;
    // The first header word is segment count minus one, so this claims about 2^31 segments whose
    // size table cannot fit in the file.
    std::uint32_t segments = 0x7fffffff;
    std::memcpy(huge_table.data(), &segments, 4);
    std::string out_of_bounds = good;
    // The root pointer's offset points far past the segment.
    std::uint64_t bad_root = struct_pointer(1 << 20, 2, 1);
    // Offset 8 is the first segment word, right after a one-segment 8-byte header: the root
    // pointer.
    std::memcpy(out_of_bounds.data() + 8, &bad_root, 8);

    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"shorter than a segment table", std::string(3, '\0')},
        {"truncated", good.substr(0, good.size() - 16)},
        {"segment table larger than the file", huge_table},
        {"pointer out of bounds", out_of_bounds},
        {"garbage", std::string(64, '\xa5')},
    };
    for (const auto& [what, bytes] : cases) {
        auto report = ProfileReport::read(message_words_from_bytes(bytes));
        ASSERT_FALSE(report) << what;
        EXPECT_EQ(report.error().kind(), PackageError::Kind::Capnp) << what;
        // Every malformed case shares this display prefix.
        EXPECT_TRUE(report.error().display().starts_with("Cap'n Proto error: ")) << what;
    }
}

}  // namespace
}  // namespace zor::package
