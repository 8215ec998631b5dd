#pragma once
// The progress of a load on one line of standard error, rewritten in place after every batch
// and cleared at the end. Shown only where a person watches: standard error is a terminal,
// logs are human-readable, and no per-batch log lines would break into the line.

#include <optional>
#include <string>

#include "driver/loader.h"

namespace zor::cli {

// The line's text, e.g. "loading: batch 3/32, tiles 192/2048, 121.9 MiB sent".
std::string load_progress_text(const driver::LoadProgress& progress);

class LoadProgressLine {
  public:
    // A line on standard error when it should be shown, nothing otherwise.
    static std::optional<LoadProgressLine> on_terminal();

    LoadProgressLine(LoadProgressLine&& other) noexcept : drawn_(other.drawn_) {
        other.drawn_ = false;
    }
    LoadProgressLine& operator=(LoadProgressLine&&) = delete;
    LoadProgressLine(const LoadProgressLine&) = delete;
    LoadProgressLine& operator=(const LoadProgressLine&) = delete;
    // Clears the line, also when the load failed, before the error is reported.
    ~LoadProgressLine() { clear(); }

    void update(const driver::LoadProgress& progress);
    // The callback to hand to the loader; refers to this line, which must outlive the load.
    driver::LoadProgressFn callback();

  private:
    LoadProgressLine() = default;
    void clear();

    bool drawn_ = false;
};

}  // namespace zor::cli
