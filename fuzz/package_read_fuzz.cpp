// Any bytes as an application package: a validated Application or a PackageError, and every
// tile image of an accepted package can be built.
#include <cstdint>
#include <string_view>

#include "package/application.h"
#include "package/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto words = zor::package::message_words_from_bytes(
        std::string_view(reinterpret_cast<const char*>(data), size));
    auto app = zor::package::read_application(words.words());
    if (app) {
        for (const auto& tile : app->tiles) (void)app->tile_image(tile.physical_tile);
    }
    return 0;
}
