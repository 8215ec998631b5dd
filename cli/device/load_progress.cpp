/*
 * Draws and erases the load progress line. on_terminal decides whether a line exists, callback
 * lets the loader call update after each batch, and update redraws the line or clears it on the
 * final report.
 */
#include "cli/device/load_progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "cli/log_output.h"
#include "common/log.h"

namespace zor::cli {

namespace {

// Back to the start of the line and erase it.
constexpr const char* kEraseLine = "\r\x1b[K";

}  // namespace

std::string load_progress_text(const driver::LoadProgress& p) {
    // Bytes are shown in MiB with one decimal; 3×1048576+524288 bytes prints as "3.5 MiB".
    return fmt::format("loading: batch {}/{}, tiles {}/{}, {:.1f} MiB sent", p.batches_sent,
                       p.batches_total, p.tiles_sent, p.tiles_total,
                       static_cast<double>(p.bytes_sent) / (1024.0 * 1024.0));
}

std::optional<LoadProgressLine> LoadProgressLine::on_terminal() {
    // isatty returns 1 only when standard error is a terminal, so pipes and files get no line.
    if (::isatty(STDERR_FILENO) != 1) return std::nullopt;
    if (log_options_from_environment().form != LogForm::Human) return std::nullopt;
    // Per-batch log events would land in the middle of the line; they tell the progress anyway.
    if (log::enabled(log::target::driver, log::Level::Debug) ||
        log::enabled(log::target::package, log::Level::Trace))
        return std::nullopt;
    return LoadProgressLine();
}

void LoadProgressLine::update(const driver::LoadProgress& progress) {
    // The final report erases the line instead of drawing it, so the load's own output starts on a
    // clean line.
    if (progress.done) {
        clear();
        return;
    }
    std::fputs(kEraseLine, stderr);
    std::fputs(load_progress_text(progress).c_str(), stderr);
    std::fflush(stderr);
    // Recorded so clear erases only what was drawn.
    drawn_ = true;
}

driver::LoadProgressFn LoadProgressLine::callback() {
    return [this](const driver::LoadProgress& progress) { update(progress); };
}

void LoadProgressLine::clear() {
    // A line never drawn, or already cleared, writes nothing; so the destructor after a done
    // report adds no second erase.
    if (!drawn_) return;
    std::fputs(kEraseLine, stderr);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace zor::cli
