#pragma once
// Writing to a peer that went away (a child that stopped reading, a server that closed the
// connection) should fail with EPIPE, not end the process, without changing how the rest of the
// program treats SIGPIPE.

#include <signal.h>

#include <ctime>

namespace zor {

// Blocks SIGPIPE in this thread while it lives, so that such a write fails with EPIPE; a
// SIGPIPE raised meanwhile is taken off before the old mask returns (unless it was blocked
// before, in which case it stays pending as it would have). A child spawned while it lives
// inherits the mask: make it after the spawn.
class SigpipeBlocked {
  public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
    ~SigpipeBlocked() {
        if (!sigismember(&old_, SIGPIPE)) {
            const timespec now{};
            while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t pipe_{};
    sigset_t old_{};
};

}  // namespace zor
