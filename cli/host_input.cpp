#include "cli/host_input.h"

#include <fmt/format.h>
#include <pthread.h>

#include <csignal>

#include "common/fs.h"
#include "package/mapped_file.h"

namespace zor::cli {

namespace {

// Device commands block every signal for the whole run, and the kernel answers a fault signal
// that is blocked by ending the process. The guard's fault handler can only run with SIGBUS
// open, so it is opened for the guarded read and closed again afterwards.
class FaultSignalOpen {
  public:
    FaultSignalOpen() {
        sigemptyset(&bus_);
        sigaddset(&bus_, SIGBUS);
        sigset_t before;
        reblock_ =
            pthread_sigmask(SIG_UNBLOCK, &bus_, &before) == 0 && sigismember(&before, SIGBUS) == 1;
    }
    FaultSignalOpen(const FaultSignalOpen&) = delete;
    FaultSignalOpen& operator=(const FaultSignalOpen&) = delete;
    ~FaultSignalOpen() {
        if (reblock_) pthread_sigmask(SIG_BLOCK, &bus_, nullptr);
    }

  private:
    sigset_t bus_;
    bool reblock_ = false;
};

}  // namespace

std::expected<void, Error> with_input_file(const std::filesystem::path& path, const InputUse& use) {
    auto file = fs::open_read(path);
    if (!file) return std::unexpected(Error(file.error()));
    auto mapped = package::MappedFile::map(file->get());
    if (!mapped) return std::unexpected(Error(mapped.error()));
    if (*mapped) {
        const package::MappedFile& map = **mapped;
        const std::span bytes(static_cast<const std::uint8_t*>(map.data()), map.size());
        std::expected<void, Error> result;
        bool intact = false;
        {
            FaultSignalOpen open;
            intact = map.read_guarded([&]() { result = use(bytes); });
        }
        if (!intact)
            return std::unexpected(Error::msg(
                fmt::format("{}: the file was shortened while it was read", path.string())));
        return result;
    }
    auto content = fs::read_all(file->get());
    if (!content) return std::unexpected(Error(content.error()));
    return use({reinterpret_cast<const std::uint8_t*>(content->data()), content->size()});
}

}  // namespace zor::cli
