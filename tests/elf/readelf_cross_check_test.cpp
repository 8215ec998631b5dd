// object-inspect against an independent ELF reader (llvm-readelf-14) over every fixture object:
// the same section names, the same defined and undefined symbols when the summary's rules are
// applied to that reader's symbol table, and the same relocation types.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/support/run_cli.h"

namespace zor::testing {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Fields follow the JSON keys that from_zor reads; the two symbol lists are compared sorted, and
// the types are compared in ascending order.
struct Summary {
    Names sections;
    Names defined;
    Names undefined;
    std::vector<std::uint32_t> types;
};

// A nonzero exit is recorded as a test failure, but the output is still returned and parsed.
std::string readelf(const std::vector<std::string>& args) {
    auto result = run_program(ZOR_READELF, args);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

Summary from_readelf(const std::string& path) {
    Summary s;
    const json doc = json::parse(readelf({"--elf-output-style=JSON", "-S", "-s", path}));
    // The JSON style gives an array with one object per file, whose single member is keyed by the
    // file name; begin().value() takes that member without knowing the key.
    const json& file = doc.at(0).begin().value();
    for (const json& entry : file.at("Sections")) {
        const json& section = entry.at("Section");
        // Section index 0 is the null section, which the summary does not list.
        if (section.at("Index").get<int>() != 0) {
            s.sections.push_back(section.at("Name").at("Value").get<std::string>());
        }
    }
    bool first = true;
    // value() with an empty-array default copes with objects that have no Symbols member.
    for (const json& entry : file.value("Symbols", json::array())) {
        if (std::exchange(first, false)) continue;  // the null entry
        const json& sym = entry.at("Symbol");
        const std::string name = sym.at("Name").at("Value");
        const int type = sym.at("Type").at("RawValue");
        const int binding = sym.at("Binding").at("RawValue");
        const int shndx = sym.at("Section").at("RawValue");
        // Type 4 is STT_FILE; unnamed and file symbols are in neither list.
        if (name.empty() || type == 4 /* file */) continue;
        // Section 0 is SHN_UNDEF, so the symbol is undefined whatever its type.
        if (shndx == 0) {
            s.undefined.push_back(name);
            continue;
        }
        // Indices below 0xFF00 are ordinary sections; 0xFFFF (SHN_XINDEX) also counts as real.
        const bool real = shndx < 0xFF00 || shndx == 0xFFFF;
        const bool defines =
            type == 1 || type == 2 || (type == 0 && (binding != 0 || !name.starts_with("$")));
        if (real && defines) s.defined.push_back(name);
    }
    // from_zor does not sort, so this only matches if the summary lists its symbols already
    // sorted.
    std::sort(s.defined.begin(), s.defined.end());
    std::sort(s.undefined.begin(), s.undefined.end());

    // Relocation entries in the GNU layout: "offset info type ..." lines under each section.
    std::istringstream lines(readelf({"-r", "--wide", path}));
    std::set<std::uint32_t> types;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string offset, info;
        // Only rows that start with two 8-character fields, a hex offset and an info word, are
        // taken, which skips the headers and blank lines.
        if (!(fields >> offset >> info) || offset.size() != 8 || info.size() != 8) continue;
        if (offset.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        // The low 8 bits of an ELF32 r_info word are the type, so info 00000507 gives 7; the set
        // removes duplicates and sorts the types.
        types.insert(std::stoul(info, nullptr, 16) & 0xFF);
    }
    s.types.assign(types.begin(), types.end());
    return s;
}

Summary from_zor(const std::string& path) {
    auto result = run_cli({"object-inspect", path});
    EXPECT_EQ(result.status, 0) << result.err;
    const json doc = json::parse(report_lines(result.out));
    // Each JSON array converts implicitly into the matching Summary field.
    return {doc.at("sections"), doc.at("defined_symbols"), doc.at("undefined_symbols"),
            doc.at("relocation_types")};
}

TEST(ReadelfCrossCheck, AgreesOnEveryFixture) {
    std::size_t checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZOR_ELF_OBJECTS)) {
        if (entry.path().extension() != ".o") continue;
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        const Summary ours = from_zor(path);
        const Summary theirs = from_readelf(path);
        EXPECT_EQ(ours.sections, theirs.sections);
        EXPECT_EQ(ours.defined, theirs.defined);
        EXPECT_EQ(ours.undefined, theirs.undefined);
        EXPECT_EQ(ours.types, theirs.types);
        ++checked;
    }
    // Every YAML fixture was built and compared.
    std::size_t yaml = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZOR_ELF_YAML)) {
        yaml += entry.path().extension() == ".yaml";
    }
    EXPECT_EQ(checked, yaml);
    // Without this, an empty fixture directory would pass as 0 equals 0.
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace zor::testing
