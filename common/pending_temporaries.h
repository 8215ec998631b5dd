#pragma once
// Temporaries that a terminating signal removes before the process dies: an interrupted write
// (Ctrl-C, a kill, a closed terminal) must not leave a hidden file as large as its output.
//
// The handler only unlinks and re-raises, so the process still ends with the signal's status
// (128 + n to a shell). Signals the process ignores, or that something else already handles,
// are left as they are. A process killed outright (SIGKILL, power loss) leaves its temporary:
// sweep_stale_temporaries (common/fs.h) removes it later.

#include <filesystem>

namespace zor::fs {

// A temporary's place in the table the signal handler reads. Releasing it (on commit or when
// the temporary is gone) takes the path out; dropping it releases it.
class PendingTemporary {
  public:
    PendingTemporary() = default;
    // Records `path` (handlers are installed on first use). Without a free place, or for a
    // path too long for one, nothing is recorded and the temporary is left to the sweep.
    explicit PendingTemporary(const std::filesystem::path& path);
    PendingTemporary(PendingTemporary&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    PendingTemporary& operator=(PendingTemporary&& other) noexcept;
    PendingTemporary(const PendingTemporary&) = delete;
    PendingTemporary& operator=(const PendingTemporary&) = delete;
    ~PendingTemporary() { release(); }

    void release();
    bool recorded() const { return slot_ >= 0; }

  private:
    int slot_ = -1;
};

}  // namespace zor::fs
