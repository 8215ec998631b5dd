/*
 * Checks the fault-list parser and the lookups it relies on: that every item kind lands in the
 * right Faults fields, that request names match their ioctl encodings, and that errno names
 * convert both ways. It also checks that malformed items, or arbitrary generated input, give an
 * error quoting the first bad item rather than a crash.
 */
#include "devsim/config.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zor::devsim {
namespace {

using namespace std::chrono_literals;

TEST(Faults, EveryKindParses) {
    // Mixes named and numeric forms: fail=0xc008ed1f:5@3 gives request 0xC008ED1F, errno 5 and use
    // 3, while mmap=12 is ENOMEM given by number.
    auto f = parse_faults(
        "mpx-reply=0x4079020e,fail=set-zor-id:EIO,fail=0xc008ed1f:5@3,open=ENOENT,mmap=12,"
        "stuck=0x302c:7,hold-mark=0x3030@2,autoloader-busy,delay=250us");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->mpx_reply, 0x4079020Eu);
    ASSERT_EQ(f->failures.size(), 2u);
    // set-zor-id takes its number from the table: direction 3 in the top bits (0xC0000000), size 8
    // at bit 16, type 0xED and number 0x0E.
    EXPECT_EQ(f->failures[0].request, 0xC008ED0Eu);
    EXPECT_EQ(f->failures[0].error, EIO);
    EXPECT_EQ(f->failures[0].use, 1u);
    EXPECT_EQ(f->failures[1].request, 0xC008ED1Fu);
    EXPECT_EQ(f->failures[1].error, 5);
    EXPECT_EQ(f->failures[1].use, 3u);
    EXPECT_EQ(f->open_error, ENOENT);
    EXPECT_EQ(f->mmap_error, ENOMEM);
    ASSERT_EQ(f->stuck.size(), 1u);
    EXPECT_EQ(f->stuck[0].offset, 0x302Cu);
    EXPECT_EQ(f->stuck[0].value, 7u);
    ASSERT_EQ(f->held.size(), 1u);
    EXPECT_EQ(f->held[0].offset, 0x3030u);
    EXPECT_EQ(f->held[0].mark, 2u);
    EXPECT_TRUE(f->autoloader_busy);
    EXPECT_EQ(f->delay, 250us);
}

TEST(Faults, LoaderAndHostCallFaultsParse) {
    // raise=0x3030:1@0 must keep after at 0, and hold=phase:a:b:1 shows the call name keeping its
    // inner colon.
    auto f = parse_faults(
        "raise=0x302c:5@32,raise=0x3030:1@0,raise=0x3030:0x10000,autoloader-busy@2,hold=batch:0,"
        "hold=sentinel,hold=final,hold=phase:fetch:3,hold=phase:a:b:1,compute=none");
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(f->raised.size(), 3u);
    EXPECT_EQ(f->raised[0].offset, 0x302Cu);
    EXPECT_EQ(f->raised[0].value, 5u);
    EXPECT_EQ(f->raised[0].after, 32u);
    EXPECT_EQ(f->raised[1].after, 0u);
    EXPECT_EQ(f->raised[2].value, 0x10000u);
    EXPECT_EQ(f->raised[2].after, 1u);
    // autoloader-busy@2 records a run without setting the permanent busy flag.
    EXPECT_FALSE(f->autoloader_busy);
    EXPECT_EQ(f->autoloader_runs, std::vector<unsigned>{2});
    using Kind = HeldStep::Kind;
    EXPECT_EQ(f->holds, (std::vector<HeldStep>{{Kind::Batch, 0, ""},
                                               {Kind::Sentinel, 0, ""},
                                               {Kind::Final, 0, ""},
                                               {Kind::Phase, 3, "fetch"},
                                               {Kind::Phase, 1, "a:b"}}));
    EXPECT_FALSE(f->compute);
    // compute=reference parses to the default true.
    auto healthy = parse_faults("compute=reference");
    ASSERT_TRUE(healthy);
    EXPECT_TRUE(healthy->compute);
}

TEST(Faults, EmptyListMeansAHealthyDevice) {
    // Empty input is not an error; it gives the default Faults.
    auto f = parse_faults("");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->mpx_reply);
    EXPECT_TRUE(f->failures.empty());
    EXPECT_EQ(f->delay, 0us);
}

TEST(Faults, RequestNamesMatchTheDriverEncoding) {
    // _IO requests carry no direction or size, so their numbers are 0xED00 plus the number;
    // notify-reset is _IOW of a 32-bit value, 0x40000000 | 4 << 16 | 0xED2D.
    const std::pair<const char*, unsigned long> cases[] = {
        {"attach-zor", 0xC008ED0A},          {"set-zor-id", 0xC008ED0E},
        {"attach-host-buffer", 0xC008ED0B},  {"detach-host-buffer", 0xC008ED0C},
        {"detach-all-host-buffers", 0xED12}, {"mailbox", 0xC008ED1F},
        {"stop-monitoring", 0xED22},         {"start-monitoring", 0xED23},
        {"accumulate-errors", 0xED24},       {"notify-reset", 0x4004ED2D},
        {"set-secondary-zor-id", 0x4008ED2F}};
    for (auto [name, number] : cases) {
        EXPECT_EQ(request_number(name), number) << name;
        EXPECT_NE(request_name(number), nullptr) << name;
    }
    // A number outside the table has no name.
    EXPECT_EQ(request_name(0xED99), nullptr);
}

TEST(Faults, UnknownItemsAreNamed) {
    // Each entry fails for one reason, e.g. mpx-reply=0x1ffffffff overflows 32 bits, delay=5 lacks
    // a unit and raise=0x302c:5@ has no number after '@'. None holds a comma, so each expected
    // message quotes the whole item.
    for (const char* bad : {"bogus",
                            "fail=set-zor-id",
                            "fail=nope:EIO",
                            "fail=set-zor-id:ENOPE",
                            "fail=set-zor-id:EIO@0",
                            "open=",
                            "delay=5",
                            "delay=-1ms",
                            "stuck=0x302c:0",
                            "mpx-reply=0x1ffffffff",
                            "hold-mark=abc",
                            "autoloader-busy=1",
                            "autoloader-busy@0",
                            "autoloader-busy@",
                            "autoloader-bus@1",
                            "raise=0x302c",
                            "raise=0x302c:0@1",
                            "raise=0x302c:5@",
                            "raise=:5",
                            "raise=0x302c:5@-1",
                            "hold=batch",
                            "hold=batch:x",
                            "hold=batch:-1",
                            "hold=phase:fetch",
                            "hold=phase::2",
                            "hold=phase:fetch:",
                            "hold=start",
                            "compute=some",
                            "compute="}) {
        auto f = parse_faults(bad);
        ASSERT_FALSE(f) << bad;
        EXPECT_EQ(f.error(),
                  "bad fault \"" + std::string(bad).substr(0, std::string(bad).find(',')) + "\"");
    }
}

// The parser is fed anything from the command line: it answers every input with a fault list
// or a message naming the item, and never ends the program.
TEST(Faults, AnyInputGivesAnAnswer) {
    // Pieces are picked by the base-14 digits of the seed, least significant first; seed 15 gives
    // pieces 1 and 1, "phase:phase:". Seeds below 2000 give at most three pieces, since 14^3 is
    // 2744.
    const std::string pieces[] = {"hold=", "phase:", ":",   "@",  "0x", "raise=", "9999999999",
                                  ",",     "fail=",  "EIO", "@0", "=",  "batch:", "\xff"};
    std::string text;
    for (unsigned seed = 1; seed < 2000; ++seed) {
        text.clear();
        for (unsigned k = seed; k != 0; k /= 14) text += pieces[k % 14];
        auto f = parse_faults(text);
        // A successful parse is also fine; only a failure's message format is checked.
        if (!f) {
            EXPECT_EQ(f.error().rfind("bad fault \"", 0), 0u) << text;
        }
    }
}

TEST(Faults, ErrnoNamesBothWays) {
    EXPECT_EQ(errno_number("ENODEV"), ENODEV);
    // Numeric text is accepted as well as names, here 19, ENODEV on Linux; 0 is not an errno.
    EXPECT_EQ(errno_number("19"), 19);
    EXPECT_FALSE(errno_number("0"));
    EXPECT_EQ(errno_name(EIO), "EIO");
}

}  // namespace
}  // namespace zor::devsim
