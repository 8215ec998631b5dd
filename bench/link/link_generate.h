#pragma once
// Synthetic Meridian objects for the linker benchmark: `objects` objects of `sections` code
// sections each, every section with `relocations` relocations. Each section's first relocation
// calls the next section's function (across objects through an undefined name), so the entry
// fn_0_0 reaches every section; the others point at random functions and at sections of the
// same object.

#include <cstddef>
#include <string>
#include <vector>

namespace zor::bench {

struct LinkShape {
    std::size_t objects = 500;
    std::size_t sections = 40;     // per object
    std::size_t relocations = 10;  // per section
    std::size_t section_bytes = 64;
};

std::vector<std::string> generate_objects(const LinkShape& shape, unsigned seed = 1);

}  // namespace zor::bench
