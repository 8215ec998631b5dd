// The in-place reading against the library's, on the same words: random profiles written in every
// layout a writer may choose (steps before or after their texts, texts or lists shared between
// samples, wider structs than the schema's, empty texts spelled out or left null, far pointers,
// several segments), each valid and then corrupted at random. Whatever the in-place reading
// returns must be exactly the library's report; and ProfileReport::read must give the library's
// report or error, byte for byte.

#include "package/profile_in_place.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "package/profile.capnp.h"

namespace zor::package {
namespace {

// ---- a writer of raw messages, so that the layout is the test's to choose ---------------------

class RawMessage {
  public:
    // Word indexes are within segment 0; the root pointer is word 0.
    RawMessage() : words_(1, 0) {}

    std::size_t alloc(std::size_t n) {
        const std::size_t at = words_.size();
        words_.resize(at + n, 0);
        return at;
    }
    std::uint64_t& word(std::size_t at) { return words_[at]; }
    std::size_t size() const { return words_.size(); }

    static std::uint64_t offset_bits(std::size_t pointer, std::size_t target) {
        const auto offset =
            static_cast<std::int64_t>(target) - static_cast<std::int64_t>(pointer) - 1;
        return static_cast<std::uint32_t>(static_cast<std::uint32_t>(offset) << 2);
    }
    void struct_pointer(std::size_t p, std::size_t target, unsigned data, unsigned pointers) {
        words_[p] =
            offset_bits(p, target) | (std::uint64_t{data} << 32) | (std::uint64_t{pointers} << 48);
    }
    void list_pointer(std::size_t p, std::size_t target, unsigned size, std::uint64_t count) {
        words_[p] = offset_bits(p, target) | 1 | (std::uint64_t{size} << 32) | (count << 35);
    }
    // A composite list of `n` elements; returns the first element's word.
    std::size_t struct_list(std::size_t p, std::size_t n, unsigned data, unsigned pointers) {
        const std::size_t tag = alloc(1 + n * (data + pointers));
        list_pointer(p, tag, 7, n * (data + pointers));
        words_[tag] = (std::uint64_t{static_cast<std::uint32_t>(n)} << 2) |
                      (std::uint64_t{data} << 32) | (std::uint64_t{pointers} << 48);
        return tag + 1;
    }
    std::size_t text(const std::string& s) {
        const std::size_t at = alloc((s.size() + 1 + 7) / 8);
        std::memcpy(reinterpret_cast<char*>(&words_[at]), s.data(), s.size());
        return at;
    }
    void text_pointer(std::size_t p, std::size_t at, const std::string& s) {
        list_pointer(p, at, 2, s.size() + 1);
    }
    void put_u32(std::size_t at, std::size_t byte, std::uint32_t v) {
        std::memcpy(reinterpret_cast<char*>(&words_[at]) + byte, &v, 4);
    }
    void put_u16(std::size_t at, std::size_t byte, std::uint16_t v) {
        std::memcpy(reinterpret_cast<char*>(&words_[at]) + byte, &v, 2);
    }

    // The stream framing: one segment; with `far_root`, the root reached through a landing pad.
    std::string framed(bool far_root) {
        std::vector<std::uint64_t> seg = words_;
        if (far_root) {
            // Move the root pointer to a pad at the end, rebased, and point at it with a far one.
            const std::uint64_t root = seg[0];
            const std::size_t pad = seg.size();
            seg.push_back(0);
            if (root != 0) {
                const auto offset =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(root)) >> 2;
                const std::int64_t target = 1 + offset;
                const auto rebased = static_cast<std::uint32_t>(
                    static_cast<std::uint32_t>(target - static_cast<std::int64_t>(pad) - 1) << 2);
                seg[pad] = (root & 0xffffffff00000000ULL) | rebased | (root & 3);
            }
            seg[0] = (std::uint64_t{pad} << 3) | 2;
        }
        std::string out(8 + seg.size() * 8, '\0');
        const std::uint32_t header[2] = {0, static_cast<std::uint32_t>(seg.size())};
        std::memcpy(out.data(), header, 8);
        std::memcpy(out.data() + 8, seg.data(), seg.size() * 8);
        return out;
    }

  private:
    std::vector<std::uint64_t> words_;
};

struct StepValue {
    std::uint32_t local_index, phase, epoch;
    std::uint16_t kind;
    std::string operation, kernel;
    std::vector<std::pair<std::string, std::string>> metadata;
};

// How one sample's step is laid out.
struct StepLayout {
    bool texts_first = false;    // texts and lists before the step's own words
    bool wide = false;           // more data words and pointers than the schema's
    bool empty_spelled = false;  // an empty text written out rather than left null
    bool kernel_first = false;   // the kernel's text before the operation's
};

class ProfileWriter {
  public:
    explicit ProfileWriter(std::mt19937_64& rng) : rng_(rng) {}

    std::string write(const std::vector<std::vector<std::pair<int, std::uint64_t>>>& tiles,
                      const std::vector<StepValue>& steps, bool share_steps, bool far_root,
                      std::uint32_t version = 3) {
        RawMessage m;
        const std::size_t root = m.alloc(3);
        m.struct_pointer(0, root, 2, 1);
        m.put_u32(root, 0, version);
        m.word(root + 1) = 1'850'000'000;
        const std::size_t first_tile = m.struct_list(root + 2, tiles.size(), 1, 1);
        std::vector<std::size_t> shared(steps.size(), 0);
        for (std::size_t t = 0; t < tiles.size(); ++t) {
            const std::size_t tile = first_tile + 2 * t;
            m.put_u32(tile, 0, static_cast<std::uint32_t>(100 + t % 3));
            if (tiles[t].empty() && rng_() % 2) continue;  // null and empty lists alike
            const std::size_t first = m.struct_list(tile + 1, tiles[t].size(), 1, 1);
            for (std::size_t i = 0; i < tiles[t].size(); ++i) {
                const std::size_t sample = first + 2 * i;
                const auto [step, cycles] = tiles[t][i];
                m.word(sample) = cycles;
                if (step < 0) continue;  // no step: the empty step
                const auto s = static_cast<std::size_t>(step);
                if (share_steps && shared[s] != 0) {
                    const std::uint64_t sizes = m.word(shared[s] - 1);  // kept beside the step
                    m.struct_pointer(sample + 1, shared[s], sizes & 0xffff, sizes >> 16);
                    continue;
                }
                const std::size_t at = write_step(m, sample + 1, steps[s], random_layout());
                if (share_steps && shared[s] == 0) shared[s] = at;
            }
        }
        return m.framed(far_root);
    }

    StepLayout random_layout() {
        return {rng_() % 3 == 0, rng_() % 4 == 0, rng_() % 2 == 0, rng_() % 3 == 0};
    }

  private:
    // Writes the step for the pointer at `p`; returns where its words begin.
    std::size_t write_step(RawMessage& m, std::size_t p, const StepValue& v, const StepLayout& l) {
        const unsigned data = l.wide ? 3 : 2, pointers = l.wide ? 5 : 3;
        // One word before the step records its sizes, for the shared-step pointers above.
        std::size_t at = 0;
        auto place_struct = [&]() {
            const std::size_t sizes = m.alloc(1);
            m.word(sizes) = data | (pointers << 16);
            at = m.alloc(data + pointers);
            m.struct_pointer(p, at, data, pointers);
            m.put_u32(at, 0, v.local_index);
            m.put_u32(at, 4, v.phase);
            m.put_u32(at, 8, v.epoch);
            m.put_u16(at, 12, v.kind);
            if (l.wide) m.word(at + 2) = 0xdeadbeef;  // a field this schema does not know
        };
        auto text = [&](std::size_t pointer, const std::string& s) {
            if (s.empty() && !l.empty_spelled) return;
            m.text_pointer(pointer, m.text(s), s);
        };
        // Texts first: written into scratch pointer words, then moved once the step is placed.
        if (!l.texts_first) place_struct();
        std::vector<std::size_t> scratch;
        auto slot = [&](unsigned i) {
            if (at != 0) return at + data + i;
            scratch.push_back(m.alloc(1));
            return scratch.back();
        };
        std::size_t op_p = 0, kernel_p = 0;
        if (l.kernel_first) {
            kernel_p = slot(1);
            text(kernel_p, v.kernel);
            op_p = slot(0);
            text(op_p, v.operation);
        } else {
            op_p = slot(0);
            text(op_p, v.operation);
            kernel_p = slot(1);
            text(kernel_p, v.kernel);
        }
        std::size_t md_p = slot(2);
        if (!v.metadata.empty() || l.empty_spelled) {
            const unsigned md_pointers = l.wide ? 3 : 2;
            const std::size_t first = m.struct_list(md_p, v.metadata.size(), 0, md_pointers);
            for (std::size_t i = 0; i < v.metadata.size(); ++i) {
                text(first + md_pointers * i, v.metadata[i].first);
                text(first + md_pointers * i + 1, v.metadata[i].second);
            }
        }
        if (l.texts_first) {
            place_struct();
            const std::size_t from[3] = {op_p, kernel_p, md_p};
            for (unsigned i = 0; i < 3; ++i) {
                const std::uint64_t w = m.word(from[i]);
                if (w == 0) continue;
                // Rebase the pointer's offset from the scratch word to the step's pointer word.
                const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(w)) >> 2;
                const std::size_t target = from[i] + 1 + static_cast<std::size_t>(offset);
                m.word(at + data + i) =
                    (w & 0xffffffff00000003ULL) | RawMessage::offset_bits(at + data + i, target);
                m.word(from[i]) = 0;
            }
        }
        return at;
    }

    std::mt19937_64& rng_;
};

std::vector<StepValue> random_steps(std::mt19937_64& rng, std::size_t n) {
    static const std::string texts[] = {"",
                                        "matmul",
                                        "layer0/conv",
                                        "λ-reduce",
                                        "交换",
                                        "k",
                                        "dtype",
                                        "[1, 2]",
                                        "f16",
                                        "a somewhat longer operation name",
                                        std::string(200, 'x') + "é"};
    auto pick = [&]() { return texts[rng() % std::size(texts)]; };
    std::vector<StepValue> steps;
    for (std::size_t i = 0; i < n; ++i) {
        StepValue v{static_cast<std::uint32_t>(rng() % 4),
                    static_cast<std::uint32_t>(rng() % 3),
                    static_cast<std::uint32_t>(rng() % 2),
                    static_cast<std::uint16_t>(rng() % 4),
                    pick(),
                    pick(),
                    {}};
        for (std::size_t k = rng() % 3; k > 0; --k) v.metadata.emplace_back(pick(), pick());
        steps.push_back(std::move(v));
    }
    return steps;
}

std::vector<std::vector<std::pair<int, std::uint64_t>>> random_tiles(std::mt19937_64& rng,
                                                                     std::size_t steps) {
    std::vector<std::vector<std::pair<int, std::uint64_t>>> tiles(rng() % 6);
    for (auto& tile : tiles) {
        tile.resize(rng() % 40);
        for (auto& [step, cycles] : tile) {
            step = rng() % 10 == 0 ? -1 : static_cast<int>(rng() % steps);
            cycles = rng();
        }
    }
    return tiles;
}

// The same profile through the library's builder, its segments `segment_words` long: objects
// spill into later segments behind far pointers, and double-far ones where a landing pad does
// not fit beside the object.
std::string built_profile(std::mt19937_64& rng, const std::vector<StepValue>& steps,
                          const std::vector<std::vector<std::pair<int, std::uint64_t>>>& tiles,
                          unsigned segment_words) {
    capnp::MallocMessageBuilder message(segment_words, capnp::AllocationStrategy::FIXED_SIZE);
    auto root = message.initRoot<schema::Profile>();
    root.setSchemaVersion(2);
    root.setClockHz(rng());
    auto out = root.initTiles(static_cast<unsigned>(tiles.size()));
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        out[t].setPhysicalTile(static_cast<std::uint32_t>(t));
        auto samples = out[t].initSamples(static_cast<unsigned>(tiles[t].size()));
        for (std::size_t i = 0; i < tiles[t].size(); ++i) {
            const auto [step, cycles] = tiles[t][i];
            samples[i].setStartCycle(static_cast<std::uint32_t>(cycles));
            samples[i].setEndCycle(static_cast<std::uint32_t>(cycles >> 32));
            if (step < 0) continue;
            const StepValue& v = steps[static_cast<std::size_t>(step)];
            auto b = samples[i].initStep();
            b.setLocalIndex(v.local_index);
            b.setPhase(v.phase);
            b.setEpoch(v.epoch);
            b.setKind(static_cast<schema::StepKind>(v.kind));
            if (rng() % 2) b.setKernel(v.kernel);
            if (rng() % 2) {
                // Made apart and adopted: a text longer than a segment fills a segment of its
                // own, and the pointer to it needs a double-far landing pad elsewhere.
                b.adoptOperation(message.getOrphanage().newOrphanCopy(
                    capnp::Text::Reader(v.operation.data(), v.operation.size())));
            } else {
                b.setOperation(v.operation);
            }
            if (!b.hasKernel()) b.setKernel(v.kernel);
            if (v.metadata.empty()) continue;
            auto md = b.initMetadata(static_cast<unsigned>(v.metadata.size()));
            for (std::size_t k = 0; k < v.metadata.size(); ++k) {
                md[k].setName(v.metadata[k].first);
                md[k].setValue(v.metadata[k].second);
            }
        }
    }
    auto flat = capnp::messageToFlatArray(message);
    auto bytes = flat.asBytes();
    return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

// A random profile, written raw (round even) or through the builder in small segments (odd).
std::string random_profile(std::mt19937_64& rng, ProfileWriter& writer, int round,
                           std::size_t distinct) {
    const auto steps = random_steps(rng, 1 + rng() % distinct);
    const auto tiles = random_tiles(rng, steps.size());
    if (round % 2) return built_profile(rng, steps, tiles, 8 + rng() % 64);
    return writer.write(tiles, steps, round % 4 == 0, round % 8 == 2,
                        1 + static_cast<std::uint32_t>(round % 3));
}

std::string describe(const std::expected<ProfileReport, PackageError>& r) {
    return r ? "report of " + std::to_string(r->sample_count()) + " samples" : r.error().display();
}

InPlaceReading every_thread_count(unsigned threads) {
    InPlaceReading how;
    how.threads = threads;
    how.min_samples_per_thread = 1;  // small test profiles still take several threads
    return how;
}

// The two readings agree on `bytes`: an in-place report is the library's report; the reader's
// result is the library's result, error text included. Returns whether it was read in place.
bool agree(const std::string& bytes, unsigned threads) {
    const MessageWords words = message_words_from_bytes(bytes);
    const auto library = ProfileReport::read_with_library(words.words());
    const auto in_place = read_profile_in_place(words.words(), every_thread_count(threads));
    if (in_place) {
        EXPECT_TRUE(library) << "read in place, but the library says " << describe(library);
        if (library) {
            EXPECT_EQ(*in_place, *library);
        }
    }
    const auto read = ProfileReport::read(words);
    EXPECT_EQ(read.has_value(), library.has_value())
        << describe(read) << " / " << describe(library);
    if (read && library) {
        EXPECT_EQ(*read, *library);
    }
    if (!read && !library) {
        EXPECT_EQ(read.error().display(), library.error().display());
    }
    return in_place.has_value();
}

TEST(ProfileInPlaceTest, RandomProfilesInEveryLayoutReadAsTheLibraryReadsThem) {
    std::mt19937_64 rng(34);
    ProfileWriter writer(rng);
    int in_place = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        in_place += agree(random_profile(rng, writer, round, 12), 1 + round % 3);
    }
    // Every valid message of these layouts is read in place.
    EXPECT_EQ(in_place, 300);
}

TEST(ProfileInPlaceTest, FarPointersAndSeveralSegmentsAreReadInPlace) {
    std::mt19937_64 rng(35);
    ProfileWriter writer(rng);
    const auto steps = random_steps(rng, 5);
    const auto tiles = random_tiles(rng, steps.size());
    EXPECT_TRUE(agree(writer.write(tiles, steps, false, true), 2));

    // The library's builder with small segments spreads the message over many, with far
    // pointers between them.
    capnp::MallocMessageBuilder message(16, capnp::AllocationStrategy::FIXED_SIZE);
    auto root = message.initRoot<schema::Profile>();
    root.setSchemaVersion(1);
    auto samples = root.initTiles(2)[1].initSamples(5);
    for (unsigned i = 0; i < 5; ++i) {
        auto step = samples[i].initStep();
        step.setOperation(i % 2 ? "matmul" : "λ");
        step.initMetadata(1)[0].setValue("v");
        samples[i].setStartCycle(i);
    }
    ASSERT_GT(message.getSegmentsForOutput().size(), 1u);
    auto flat = capnp::messageToFlatArray(message);
    auto flat_bytes = flat.asBytes();
    const std::string bytes(reinterpret_cast<const char*>(flat_bytes.begin()), flat_bytes.size());
    EXPECT_TRUE(agree(bytes, 2));
    const auto report = ProfileReport::read(message_words_from_bytes(bytes));
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->steps.size(), 2u);
}

// One step value in several encodings gets one number, and numbers follow first use over the
// tiles in file order, however the tiles are split between threads.
TEST(ProfileInPlaceTest, OneStepInManyEncodingsHasOneNumber) {
    std::mt19937_64 rng(36);
    ProfileWriter writer(rng);
    const std::vector<StepValue> steps = {
        {1, 2, 3, 1, "matmul", "", {{"dtype", ""}}},
        {1, 2, 3, 1, "matmul", "", {}},
        {0, 0, 0, 0, "", "", {}},  // equal to a sample without a step
    };
    std::vector<std::vector<std::pair<int, std::uint64_t>>> tiles(4);
    for (int i = 0; i < 64; ++i) tiles[i % 4].push_back({(i / 4) % 3 == 2 ? -1 : i % 3, i});
    const std::string bytes = writer.write(tiles, steps, false, false);
    for (unsigned threads : {1u, 2u, 4u}) {
        const auto report = read_profile_in_place(message_words_from_bytes(bytes).words(),
                                                  every_thread_count(threads));
        ASSERT_TRUE(report);
        EXPECT_EQ(report->steps.size(), 3u);
        EXPECT_EQ(report->steps[0].metadata.size(), 1u);
        EXPECT_TRUE(agree(bytes, threads));
    }
}

void corrupt(std::string& bytes, std::mt19937_64& rng) {
    const std::size_t n = 1 + rng() % 3;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = rng() % bytes.size();
        switch (rng() % 6) {
            case 0:
                bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
                break;
            case 1:
                bytes[at] = static_cast<char>(rng());
                break;
            case 2:  // a whole word of noise
                for (std::size_t i = at & ~std::size_t{7}; i < (at | 7) && i < bytes.size(); ++i) {
                    bytes[i] = static_cast<char>(rng());
                }
                break;
            case 3:  // a byte no UTF-8 text holds
                bytes[at] = static_cast<char>(0xff);
                break;
            case 4:  // a kind past the four
                bytes[at] = static_cast<char>(4 + rng() % 4);
                break;
            default:
                bytes.resize(at);
                if (bytes.empty()) bytes = "x";
                break;
        }
    }
}

TEST(ProfileInPlaceTest, CorruptedProfilesFailWithTheLibrarysFirstError) {
    std::mt19937_64 rng(37);
    ProfileWriter writer(rng);
    int read_in_place = 0;
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE(round);
        std::string bytes = random_profile(rng, writer, round, 6);
        corrupt(bytes, rng);
        read_in_place += agree(bytes, 1 + round % 3);
        if (HasFailure()) break;
    }
    // Most corruptions leave a readable message; the rest were checked against the library.
    EXPECT_GT(read_in_place, 100);
}

// A message whose pointers share one large text many times over stays within the library's
// traversal limit only when it is small: the in-place reading counts what the library would.
TEST(ProfileInPlaceTest, SharedTextsCountAgainstTheTraversalLimitAsTheLibraryCountsThem) {
    std::mt19937_64 rng(38);
    ProfileWriter writer(rng);
    for (std::size_t length : {8u, 200u, 4000u}) {
        SCOPED_TRACE(length);
        const std::vector<StepValue> steps = {{1, 0, 0, 1, std::string(length, 'a'), "k", {}}};
        std::vector<std::vector<std::pair<int, std::uint64_t>>> tiles(1);
        tiles[0].assign(2000, {0, 1});
        agree(writer.write(tiles, steps, true, false), 2);
    }
}

// Lists of empty elements cost the file nothing but the records in memory: the in-place reading
// keeps to the library's record budget, reading what fits and leaving the rest to its error.
TEST(ProfileInPlaceTest, ListsOfEmptyElementsKeepToTheRecordBudget) {
    struct Case {
        std::size_t samples;
        std::size_t metadata;
        bool reads;
    };
    for (const Case& c :
         {Case{5000, 0, true}, Case{10000, 0, false}, Case{1, 900, true}, Case{1, 2000, false}}) {
        SCOPED_TRACE(c.samples);
        SCOPED_TRACE(c.metadata);
        RawMessage m;
        const std::size_t root = m.alloc(3);
        m.struct_pointer(0, root, 2, 1);
        m.put_u32(root, 0, 1);
        const std::size_t tile = m.struct_list(root + 2, 1, 1, 1);
        const std::size_t sample =
            m.struct_list(tile + 1, c.samples, c.metadata ? 1 : 0, c.metadata ? 1 : 0);
        if (c.metadata) {
            const std::size_t step = m.alloc(5);
            m.struct_pointer(sample + 1, step, 2, 3);
            m.struct_list(step + 4, c.metadata, 0, 0);
        }
        const std::string bytes = m.framed(false);
        EXPECT_EQ(agree(bytes, 2), c.reads);
        EXPECT_EQ(ProfileReport::read(message_words_from_bytes(bytes)).has_value(), c.reads);
    }
}

}  // namespace
}  // namespace zor::package
