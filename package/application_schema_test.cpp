// The wire layout of the package schema: every struct's section sizes and every field's
// position, as files written by other producers lay them out.

#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/application.capnp.h"
#include "package/profile.capnp.h"

namespace zor::package {
namespace {

// A field's place: a data-section bit range, or a pointer index (bits = -1).
struct FieldPlace {
    std::string name;
    int bit_first;  // -1 for a pointer
    int bit_last;   // pointer index when bit_first is -1
};

// One expected struct: its schema, the data section size in 64-bit words, the pointer count, and
// each field's expected place. The order of the field table is also checked against the fields'
// explicit ordinals.
struct StructLayout {
    capnp::StructSchema schema;
    unsigned data_words;
    unsigned pointers;
    std::vector<FieldPlace> fields;  // in ordinal order
};

// Builds a data-field place from an inclusive bit range, so a 32-bit field at slot offset 1 is
// written data(name, 32, 63).
FieldPlace data(std::string name, int first, int last) {
    return {std::move(name), first, last};
}
// Builds a pointer-field place. The -1 in bit_first marks the entry as a pointer, and bit_last
// then carries the pointer index instead of a bit.
FieldPlace ptr(std::string name, int index) {
    return {std::move(name), -1, index};
}

// Returns the width in bits of a data-section type, or -1 for any type not listed, which callers
// treat as a pointer. Enums are stored as 16-bit values.
int bit_width(capnp::schema::Type::Reader type) {
    switch (type.which()) {
        case capnp::schema::Type::BOOL:
            return 1;
        case capnp::schema::Type::INT8:
        case capnp::schema::Type::UINT8:
            return 8;
        case capnp::schema::Type::INT16:
        case capnp::schema::Type::UINT16:
        case capnp::schema::Type::ENUM:
            return 16;
        case capnp::schema::Type::INT32:
        case capnp::schema::Type::UINT32:
        case capnp::schema::Type::FLOAT32:
            return 32;
        case capnp::schema::Type::INT64:
        case capnp::schema::Type::UINT64:
        case capnp::schema::Type::FLOAT64:
            return 64;
        default:
            return -1;  // pointer
    }
}

// Turns the schema's slot offset, which Cap'n Proto counts in units of the field's own width, into
// a bit range. A 16-bit enum at offset 6 covers bits 96-111, a 64-bit field at offset 1 covers
// 64-127, and a bool's offset is already its bit.
FieldPlace place_of(capnp::StructSchema::Field field) {
    auto proto = field.getProto();
    auto slot = proto.getSlot();
    std::string name = proto.getName().cStr();
    int width = bit_width(slot.getType());
    auto offset = static_cast<int>(slot.getOffset());
    if (width < 0) return ptr(name, offset);
    return data(name, offset * width, offset * width + width - 1);
}

// Checks the struct's two section sizes, then every listed field's place by name. The count
// assertion comes first because lookups by name alone would not notice a schema field the table
// omits; when it fails it ends only this struct's check.
void expect_layout(const StructLayout& expected) {
    auto node = expected.schema.getProto();
    SCOPED_TRACE(node.getDisplayName().cStr());
    EXPECT_EQ(node.getStruct().getDataWordCount(), expected.data_words);
    EXPECT_EQ(node.getStruct().getPointerCount(), expected.pointers);
    auto fields = expected.schema.getFields();
    ASSERT_EQ(fields.size(), expected.fields.size());
    for (const auto& want : expected.fields) {
        auto field = expected.schema.getFieldByName(want.name);
        FieldPlace got = place_of(field);
        EXPECT_EQ(got.bit_first, want.bit_first) << want.name;
        EXPECT_EQ(got.bit_last, want.bit_last) << want.name;
    }
    // Ordinals are the order of the table.
    for (unsigned i = 0; i < expected.fields.size(); ++i) {
        // A field's position in the table must equal its explicit ordinal, so Application's third
        // entry, target, must be declared @2.
        auto field = expected.schema.getFieldByName(expected.fields[i].name);
        EXPECT_EQ(field.getProto().getOrdinal().getExplicit(), i) << expected.fields[i].name;
    }
}

// Shorthand for the schema of a generated struct type.
template <class T>
capnp::StructSchema of() {
    return capnp::Schema::from<T>();
}

TEST(ApplicationSchema, EveryStructHasTheWireLayoutOfTheFormat) {
    // Each entry reads as struct, data words, pointer count, then fields in ordinal order. Unused
    // gaps are part of the layout: HostPage's size starts at bit 64, leaving bits 32-63 of its
    // first word empty, and HostSlice's pageOffset likewise starts at 64.
    const std::vector<StructLayout> layouts = {
        {of<schema::Application>(),
         2,
         10,
         {data("schemaVersion", 0, 31), ptr("compilerVersion", 0), ptr("target", 1),
          data("tileMemoryBase", 32, 63), data("tileMemorySize", 64, 95), ptr("tiles", 2),
          ptr("inputs", 3), ptr("outputs", 4), ptr("weights", 5), ptr("hostExchange", 6),
          ptr("entryPoints", 7), ptr("deviceConfigWrites", 8), ptr("profileTiles", 9)}},
        {of<schema::TileImage>(),
         2,
         1,
         {data("physicalTile", 0, 31), data("entryPoint", 32, 63), ptr("segments", 0),
          data("commandAddress", 64, 95), data("diagnosticAddress", 96, 127)}},
        {of<schema::Segment>(),
         2,
         1,
         {data("address", 0, 31), data("memorySize", 32, 63), ptr("data", 0),
          data("flags", 64, 95)}},
        {of<schema::Binding>(),
         0,
         4,
         {ptr("name", 0), ptr("dtype", 1), ptr("shape", 2), ptr("slices", 3)}},
        {of<schema::RegionSlice>(),
         3,
         0,
         {data("tile", 0, 31), data("tileAddress", 32, 63), data("fileOffset", 64, 127),
          data("size", 128, 191)}},
        {of<schema::HostExchange>(),
         2,
         3,
         {data("startupMark", 0, 31), data("commandPage", 32, 63), data("commandOffset", 64, 127),
          ptr("pages", 0), ptr("attachOrder", 1), ptr("calls", 2)}},
        {of<schema::HostPage>(), 2, 0, {data("index", 0, 31), data("size", 64, 127)}},
        {of<schema::HostSlice>(),
         4,
         0,
         {data("page", 0, 31), data("pageOffset", 64, 127), data("fileOffset", 128, 191),
          data("size", 192, 255)}},
        {of<schema::HostCall>(),
         2,
         5,
         {ptr("name", 0), data("command", 0, 31), data("phases", 32, 63), ptr("inputs", 1),
          ptr("outputs", 2), data("invocations", 64, 95), ptr("inputBatchEnds", 3),
          ptr("outputBatchEnds", 4)}},
        {of<schema::EntryPoint>(),
         1,
         1,
         {ptr("name", 0), data("command", 0, 31), data("externalSyncs", 32, 63)}},
        {of<schema::DeviceConfigWrite>(), 1, 0, {data("offset", 0, 31), data("value", 32, 63)}},
        {of<schema::TileProfilePlan>(), 1, 1, {data("physicalTile", 0, 31), ptr("steps", 0)}},
        {of<schema::ProfileStepPlan>(),
         2,
         3,
         {data("localIndex", 0, 31), data("phase", 32, 63), data("epoch", 64, 95),
          ptr("operation", 0), data("kind", 96, 111), ptr("kernel", 1), ptr("metadata", 2)}},
        {of<schema::ProfileMetadata>(), 0, 2, {ptr("name", 0), ptr("value", 1)}},
    };
    // A failing struct records its failures and does not stop the others from being checked.
    for (const auto& layout : layouts) expect_layout(layout);
}

// The planned profile step and the sampled step of profile reports must match word for word: the
// same section sizes, and, index by index in their field lists, the same name and the same bit
// range or pointer index.
TEST(ApplicationSchema, PlannedStepIsLaidOutLikeTheProfileReportStep) {
    auto plan = of<schema::ProfileStepPlan>();
    auto sampled = of<schema::ProfileStep>();
    EXPECT_EQ(plan.getProto().getStruct().getDataWordCount(),
              sampled.getProto().getStruct().getDataWordCount());
    EXPECT_EQ(plan.getProto().getStruct().getPointerCount(),
              sampled.getProto().getStruct().getPointerCount());
    // The counts are asserted first because the loop indexes both field lists with one counter.
    ASSERT_EQ(plan.getFields().size(), sampled.getFields().size());
    for (unsigned i = 0; i < plan.getFields().size(); ++i) {
        FieldPlace a = place_of(plan.getFields()[i]);
        FieldPlace b = place_of(sampled.getFields()[i]);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.bit_first, b.bit_first) << a.name;
        EXPECT_EQ(a.bit_last, b.bit_last) << a.name;
    }
}

TEST(ApplicationSchema, StepKindsAreNumberedAsInProfileReports) {
    // Both enums must list the same four names in the same order. The planned kinds' ordinals are
    // checked to run 0 to 3.
    auto kinds = capnp::Schema::from<schema::ProfileStepKind>().getEnumerants();
    auto sampled = capnp::Schema::from<schema::StepKind>().getEnumerants();
    const char* names[] = {"exchange", "compute", "synchronization", "idle"};
    ASSERT_EQ(kinds.size(), 4u);
    ASSERT_EQ(sampled.size(), 4u);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_STREQ(kinds[i].getProto().getName().cStr(), names[i]);
        EXPECT_EQ(kinds[i].getOrdinal(), i);
        EXPECT_STREQ(sampled[i].getProto().getName().cStr(), names[i]);
    }
}

TEST(ApplicationSchema, InvocationsDefaultToOneAndAreStoredExclusiveOrOne) {
    auto field = of<schema::HostCall>().getFieldByName("invocations");
    // Because the schema default is 1, Cap'n Proto stores this field XORed with 1.
    EXPECT_EQ(field.getProto().getSlot().getDefaultValue().getUint32(), 1u);

    // An all-zero data section reads as one invocation; writing 1 leaves the bits at zero and
    // writing 5 stores 5 ^ 1 = 4.
    capnp::MallocMessageBuilder builder;
    auto call = builder.initRoot<schema::HostCall>();
    // A fresh call has an all-zero data section and still reads as 1.
    EXPECT_EQ(call.getInvocations(), 1u);
    // Serialises the builder anew on every call, so it sees the latest setter, then joins the four
    // little-endian bytes of invocations.
    auto raw = [&] {
        auto words = capnp::messageToFlatArray(builder);
        auto bytes = words.asBytes();
        // Segment table (1 word), root pointer (1 word), then the data section: bits 64-95.
        const auto* d = bytes.begin() + 16 + 8;
        return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 |
               std::uint32_t(d[3]) << 24;
    };
    EXPECT_EQ(raw(), 0u);
    call.setInvocations(5);
    EXPECT_EQ(raw(), 4u);
    // Writing 0 stores 0 ^ 1 = 1, so zero invocations stays distinct from the default.
    call.setInvocations(0);
    EXPECT_EQ(raw(), 1u);
}

}  // namespace
}  // namespace zor::package
