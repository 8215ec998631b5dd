// Trapping the program's accesses to the mapped configuration space: every access faults,
// is decoded and performed on the model, and the program steps over it.

#include <signal.h>
#include <ucontext.h>

#include <cerrno>
#include <mutex>

#include "devsim/mmio.h"
#include "devsim/real.h"
#include "devsim/simulator.h"

namespace zor::devsim {

namespace {

struct sigaction previous_segv;

void on_segv(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    if (sim().trap(info->si_addr, static_cast<ucontext_t*>(context))) {
        errno = saved;
        return;
    }
    // Not ours (or not emulable): hand it to whoever handled faults before.
    if (previous_segv.sa_flags & SA_SIGINFO) {
        previous_segv.sa_sigaction(signal, info, context);
    } else if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN) {
        previous_segv.sa_handler(signal);
    } else {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        real::sigaction(SIGSEGV, &fallback,
                        nullptr);  // the access faults again and ends the process
    }
}

}  // namespace

void install_trap() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_segv;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        real::sigaction(SIGSEGV, &action, &previous_segv);
    });
}

bool Simulator::trap(void* address, ucontext_t* context) {
    const auto base = mapping_base.load();
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (base == 0 || at < base || at >= base + kConfigBytes) return false;
    auto* rip = reinterpret_cast<const std::uint8_t*>(context->uc_mcontext.gregs[REG_RIP]);
    const auto decoded = decode_access(rip);
    std::lock_guard lock(mutex);
    BusyTimer busy(record_.busy);
    const std::uint32_t offset = static_cast<std::uint32_t>(at - base);
    if (!decoded || decoded->width != 4 || offset % 4 != 0) {
        if (dead_) return false;
        violation(
            {"access-width",
             "configuration access that is not one aligned 32-bit load or store at " + hex(offset),
             "one aligned 32-bit load or store", "another access at " + hex(offset)});
        end_session("fault");
        mapping_base.store(0);
        write_record();
        return false;
    }
    static constexpr int kRegisters[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                           REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                           REG_R12, REG_R13, REG_R14, REG_R15};
    greg_t& reg = context->uc_mcontext.gregs[kRegisters[decoded->reg]];
    // A device that could not go on reads all ones, like a card that has dropped off the bus,
    // and takes no writes.
    const bool load = decoded->kind == DecodedAccess::Kind::Load;
    if (load) reg = static_cast<greg_t>(std::uint32_t{0xFFFFFFFF});
    if (!dead_) {
        guarded([&] {
            switch (decoded->kind) {
                case DecodedAccess::Kind::Load:
                    // A 32-bit load clears the upper half.
                    reg = static_cast<greg_t>(read_register(offset));
                    break;
                case DecodedAccess::Kind::StoreRegister:
                    write_register(offset, static_cast<std::uint32_t>(reg));
                    break;
                case DecodedAccess::Kind::StoreImmediate:
                    write_register(offset, decoded->imm);
                    break;
            }
        });
    }
    context->uc_mcontext.gregs[REG_RIP] += decoded->length;
    return true;
}

}  // namespace zor::devsim
