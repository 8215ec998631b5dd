// Any bytes as an application package (header, records, host tables, validation): a validated
// Application or a PackageError, and the tile images of an accepted package can be built.
#include <cstdint>
#include <string_view>

#include "package/application.h"
#include "package/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto words = zor::package::message_words_from_bytes(
        std::string_view(reinterpret_cast<const char*>(data), size));
    auto app = zor::package::read_application(words.words());
    // A few tiles' images: each is the whole tile window, and building one per tile of a
    // package of many tiles would spend the run on clearing memory.
    if (app) {
        std::size_t built = 0;
        for (const auto& tile : app->tiles) {
            if (built++ == 4) break;
            (void)app->tile_image(tile.physical_tile);
        }
    }
    return 0;
}
