// Any bytes as a profile report: a report or a PackageError, never a crash.
#include <cstdint>
#include <string_view>

#include "package/profile_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto words = zor::package::message_words_from_bytes(
        std::string_view(reinterpret_cast<const char*>(data), size));
    auto report = zor::package::ProfileReport::read(words);
    if (report) (void)report->sample_count();
    return 0;
}
