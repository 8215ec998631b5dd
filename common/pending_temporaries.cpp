#include "common/pending_temporaries.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace zor::fs {

namespace {

// The handler may run on any thread at any moment: it reads only these preallocated slots,
// each marked ready with a lock-free atomic once its path is complete.
enum : int { kFree = 0, kFilling = 1, kReady = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};

static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kSlots = 16;
Slot g_slots[kSlots];

// The signals whose default action ends the process and that a user or the system sends to
// stop a run: terminal and kill requests, and the resource limits a large write can reach.
constexpr int kTerminating[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU, SIGXFSZ};

void remove_pending_and_reraise(int signal) {
    const int saved = errno;
    for (Slot& slot : g_slots) {
        if (slot.state.load(std::memory_order_acquire) == kReady) ::unlink(slot.path);
    }
    // Installed with SA_RESETHAND | SA_NODEFER: the default action is back and the signal is
    // not blocked, so this ends the process the way the signal would have.
    ::raise(signal);
    errno = saved;
}

void install_handlers() {
    for (int signal : kTerminating) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        // An ignored signal stays ignored (nohup, a background job), another handler stays.
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = remove_pending_and_reraise;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

PendingTemporary::PendingTemporary(const std::filesystem::path& path) {
    static std::once_flag installed;
    std::call_once(installed, install_handlers);
    // Absolute, so the handler needs no working directory.
    std::error_code ec;
    const std::string text = std::filesystem::absolute(path, ec).native();
    if (ec) return;
    if (text.size() >= PATH_MAX) return;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kFilling,
                                                     std::memory_order_acquire)) {
            std::memcpy(g_slots[i].path, text.c_str(), text.size() + 1);
            g_slots[i].state.store(kReady, std::memory_order_release);
            slot_ = i;
            return;
        }
    }
}

PendingTemporary& PendingTemporary::operator=(PendingTemporary&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void PendingTemporary::release() {
    if (slot_ < 0) return;
    g_slots[slot_].state.store(kFree, std::memory_order_release);
    slot_ = -1;
}

}  // namespace zor::fs
