/*
 * Tests the progress text and when the progress line is drawn, rewritten and cleared. StderrSwap
 * points standard error at a pseudo-terminal or a pipe and reads back what was written. LevelSink
 * sets which log levels count as enabled. ZOR_LOG_FORMAT is set or unset so each case controls the
 * log form that on_terminal checks.
 */
#include "cli/device/load_progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "common/log.h"

namespace zor::cli {
namespace {

TEST(LoadProgressText, ShowsBatchesTilesAndBytes) {
    // Fields left out stay zero, so tiles sent and bytes sent show as 0 and 0.0.
    EXPECT_EQ(load_progress_text({.batches_sent = 0, .batches_total = 32, .tiles_total = 2048}),
              "loading: batch 0/32, tiles 0/2048, 0.0 MiB sent");
    EXPECT_EQ(load_progress_text({.batches_sent = 3,
                                  .batches_total = 32,
                                  .tiles_sent = 192,
                                  .tiles_total = 2048,
                                  .bytes_sent = 3 * 1048576 + 524288}),
              "loading: batch 3/32, tiles 192/2048, 3.5 MiB sent");
}

// Standard error replaced by a pseudo-terminal (or a pipe) for the length of a test.
class StderrSwap {
  public:
    // A pseudo-terminal makes isatty succeed, and a pipe makes it fail; the read end stays with
    // the test.
    explicit StderrSwap(bool terminal) {
        int write_end = -1;
        if (terminal) {
            EXPECT_EQ(::openpty(&read_end_, &write_end, nullptr, nullptr, nullptr), 0);
        } else {
            int fds[2];
            EXPECT_EQ(::pipe(fds), 0);
            read_end_ = fds[0];
            write_end = fds[1];
        }
        // Flushed first so output buffered earlier goes to the real standard error, not the
        // swapped one.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(write_end, STDERR_FILENO);
        ::close(write_end);
        ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    }
    // Puts the saved standard error back before the read end closes.
    ~StderrSwap() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(read_end_);
    }
    std::string written() {
        std::fflush(stderr);
        std::string out;
        char buf[512];
        // The loop ends when read returns 0 or, with nothing left on the non-blocking end, -1.
        for (ssize_t n; (n = ::read(read_end_, buf, sizeof buf)) > 0;) out.append(buf, n);
        return out;
    }

  private:
    int read_end_ = -1;
    int saved_ = -1;
};

// A log output with every target at `level` and above.
class LevelSink : public log::Sink {
  public:
    // Installs itself as the log sink for its lifetime, so on_terminal's level checks go through
    // enabled.
    explicit LevelSink(log::Level level) : level_(level) { log::set_sink(this); }
    ~LevelSink() override { log::set_sink(nullptr); }
    bool enabled(std::string_view, log::Level level) const override { return level >= level_; }
    void write(std::string_view, log::Level, std::string_view,
               std::initializer_list<log::Field>) override {}

  private:
    log::Level level_;
};

TEST(LoadProgressLine, RewritesOneTerminalLineAndClearsItAtTheEnd) {
    // With no format set, the log form is expected to be human-readable, as the line requires.
    unsetenv("ZOR_LOG_FORMAT");
    // At Info, the driver's Debug and the package's Trace stay off, so on_terminal must give a
    // line.
    LevelSink info(log::Level::Info);
    StderrSwap terminal(true);
    {
        auto line = LoadProgressLine::on_terminal();
        ASSERT_TRUE(line);
        auto report = line->callback();
        report({.batches_sent = 0, .batches_total = 2, .tiles_total = 128});
        report({.batches_sent = 1,
                .batches_total = 2,
                .tiles_sent = 64,
                .tiles_total = 128,
                .bytes_sent = 1048576});
        // Each report starts with the erase sequence and adds no newline, so both updates share
        // one terminal line.
        EXPECT_EQ(terminal.written(),
                  "\r\x1b[Kloading: batch 0/2, tiles 0/128, 0.0 MiB sent"
                  "\r\x1b[Kloading: batch 1/2, tiles 64/128, 1.0 MiB sent");
        report({.batches_sent = 2,
                .batches_total = 2,
                .tiles_sent = 128,
                .tiles_total = 128,
                .bytes_sent = 2097152,
                .done = true});
        // The done report only erases; it prints no final text.
        EXPECT_EQ(terminal.written(), "\r\x1b[K");
    }
    // The destructor finds the line already cleared and writes nothing.
    EXPECT_EQ(terminal.written(), "") << "cleared once only";
}

TEST(LoadProgressLine, AFailedLoadStillClearsTheLine) {
    unsetenv("ZOR_LOG_FORMAT");
    StderrSwap terminal(true);
    {
        auto line = LoadProgressLine::on_terminal();
        ASSERT_TRUE(line);
        line->update(
            {.batches_sent = 1, .batches_total = 32, .tiles_sent = 64, .tiles_total = 2048});
        // Drains what update drew, so the check below sees only the destructor's erase.
        terminal.written();
    }
    // No done report came, so the destructor erases the drawn line itself.
    EXPECT_EQ(terminal.written(), "\r\x1b[K");
}

TEST(LoadProgressLine, NothingWhereNobodyWatchesOrLogsWouldInterleave) {
    struct Case {
        const char* name;
        bool terminal;
        const char* format;  // ZOR_LOG_FORMAT, or none
        log::Level level;
    };
    // Each case breaks one condition of on_terminal: a pipe, JSON logs, driver Debug on, or
    // package Trace on.
    const Case cases[] = {
        {"standard error is a pipe", false, nullptr, log::Level::Info},
        {"JSON logs", true, "json", log::Level::Info},
        {"per-batch debug events", true, nullptr, log::Level::Debug},
        {"per-tile trace events", true, nullptr, log::Level::Trace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.format != nullptr)
            setenv("ZOR_LOG_FORMAT", c.format, 1);
        else
            unsetenv("ZOR_LOG_FORMAT");
        LevelSink sink(c.level);
        StderrSwap swap(c.terminal);
        EXPECT_FALSE(LoadProgressLine::on_terminal());
        // No line means nothing is drawn, not even an erase.
        EXPECT_EQ(swap.written(), "");
    }
    unsetenv("ZOR_LOG_FORMAT");
}

}  // namespace
}  // namespace zor::cli
