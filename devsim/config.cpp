/*
 * Turns a comma-separated fault list and the ZOR_DEVSIM_* environment variables into a Config for
 * the simulated device. parse_faults splits the text on commas and passes each item to parse_item,
 * which dispatches on the key before '=' and fills one shared Faults. The first bad item stops the
 * parse, and its text becomes the error. The leaf parsers parse_number, parse_duration and
 * split_use check numbers, durations and "@N" suffixes. request_number and errno_number resolve
 * the names or numbers in fail, open and mmap items, and request_name and errno_name map numbers
 * back to names.
 */
#include "devsim/config.h"

#include <sys/ioctl.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zor::devsim {

namespace {

// The requests the driver honours, written from the Linux encoding rather than copied from
// the host's table, so a wrong number on either side shows up as ENOTTY.
struct RequestInfo {
    // The encoded ioctl number packs direction, argument size, type and number; e.g. _IOWR(0xED,
    // 0x0E, uint64_t) is 0xC0000000 | 8 << 16 | 0xED0E = 0xC008ED0E.
    unsigned long number;
    // The spelling accepted as REQUEST in a fail=REQUEST:ERRNO item.
    const char* key;
    // The text request_name returns for logging.
    const char* name;
};
// Type byte shared by every request; it sits in bits 8-15 of each number, hence the ED in
// 0xC008ED0E.
constexpr unsigned char kType = 0xED;
const RequestInfo kRequests[] = {
    {_IOWR(kType, 0x0A, std::uint64_t), "attach-zor", "attach ZOR"},
    {_IOWR(kType, 0x0E, std::uint64_t), "set-zor-id", "set ZOR ID"},
    {_IOWR(kType, 0x0B, std::uint64_t), "attach-host-buffer", "attach host buffer"},
    {_IOWR(kType, 0x0C, std::uint64_t), "detach-host-buffer", "detach host buffer"},
    {_IO(kType, 0x12), "detach-all-host-buffers", "detach all host buffers"},
    {_IOWR(kType, 0x1F, std::uint64_t), "mailbox", "MPX mailbox transaction"},
    {_IO(kType, 0x22), "stop-monitoring", "stop monitoring"},
    {_IO(kType, 0x23), "start-monitoring", "start monitoring"},
    {_IO(kType, 0x24), "accumulate-errors", "accumulate errors"},
    {_IOW(kType, 0x2D, std::uint32_t), "notify-reset", "notify reset"},
    {_IOW(kType, 0x2F, std::uint64_t), "set-secondary-zor-id", "set secondary ZOR ID"},
};

// Parses the whole text as a T, in decimal or in hex after a 0x/0X prefix. Trailing characters,
// empty text and values outside T's range give nullopt; a minus sign is accepted only for signed
// T.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    int base = 10;
    // The prefix is stripped only when something follows it, so "0x" alone stays and fails at the
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first non-digit, so "12ab" leaves end short of the text and is
    // refused; only full matches count.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Requires a us, ms or s suffix. The first suffix that matches decides the result, so us and ms
// must be tried before s; otherwise "250us" would match s, fail on "250u" and be rejected.
std::optional<std::chrono::microseconds> parse_duration(std::string_view text) {
    struct Unit {
        std::string_view suffix;
        std::int64_t micros;
    };
    for (Unit unit : {Unit{"us", 1}, Unit{"ms", 1000}, Unit{"s", 1000000}}) {
        if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
            auto n = parse_number<std::int64_t>(text.substr(0, text.size() - unit.suffix.size()));
            // Caps the count at one hour in that unit (3600000 for ms), so n * micros cannot
            // overflow. Negative counts are refused because parse_number accepts a sign for int64.
            if (!n || *n < 0 || *n > 3600 * 1000000LL / unit.micros) return std::nullopt;
            return std::chrono::microseconds(*n * unit.micros);
        }
    }
    return std::nullopt;
}

// "VALUE@N" into the value and N (1 when absent).
std::pair<std::string_view, std::optional<unsigned>> split_use(std::string_view text) {
    // With no '@' the use count defaults to 1. An empty, non-numeric or zero N gives a nullopt
    // count, while the value part is still returned for the caller to reject.
    auto at = text.find('@');
    if (at == std::string_view::npos) return {text, 1u};
    auto n = parse_number<unsigned>(text.substr(at + 1));
    // Uses count from 1, so 0 is folded into the failure case.
    if (n && *n == 0) n.reset();
    return {text.substr(0, at), n};
}

// Applies one item to faults. List kinds append, and scalar kinds overwrite, so a repeated scalar
// key keeps its last value.
std::expected<void, std::string> parse_item(std::string_view item, Faults& faults) {
    // The message quotes the whole item, and the tests compare it exactly.
    auto bad = [item] { return std::unexpected("bad fault \"" + std::string(item) + "\""); };
    auto eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // Only the autoloader-busy forms are valid without '='; "autoloader-busy=1" has a key and
    // falls to the final else.
    if (eq == std::string_view::npos) {
        if (key == "autoloader-busy") {
            faults.autoloader_busy = true;
            return {};
        }
        // autoloader-busy@N records run N alone and leaves autoloader_busy false; @0 or a bare @
        // fail in split_use.
        if (key.starts_with("autoloader-busy@")) {
            auto [name, run] = split_use(key);
            if (name != "autoloader-busy" || !run) return bad();
            faults.autoloader_runs.push_back(*run);
            return {};
        }
        return bad();
    }
    if (key == "mpx-reply") {
        auto word = parse_number<std::uint32_t>(value);
        if (!word) return bad();
        faults.mpx_reply = *word;
    } else if (key == "fail") {
        // The first colon separates REQUEST from ERRNO[@N], so a request name or number cannot
        // itself hold a colon.
        auto colon = value.find(':');
        if (colon == std::string_view::npos) return bad();
        auto request = request_number(value.substr(0, colon));
        auto [error_text, use] = split_use(value.substr(colon + 1));
        auto error = errno_number(error_text);
        if (!request || !error || !use) return bad();
        faults.failures.push_back({*request, *error, *use});
    } else if (key == "open" || key == "mmap") {
        auto error = errno_number(value);
        if (!error) return bad();
        (key == "open" ? faults.open_error : faults.mmap_error) = *error;
    } else if (key == "stuck") {
        auto colon = value.find(':');
        // Without a colon, substr(0, npos) takes the whole value as the register and the value
        // stays 1; a stuck value of 0 is refused.
        auto offset = parse_number<std::uint32_t>(value.substr(0, colon));
        std::optional<std::uint32_t> stuck_value = 1;
        if (colon != std::string_view::npos)
            stuck_value = parse_number<std::uint32_t>(value.substr(colon + 1));
        if (!offset || !stuck_value || *stuck_value == 0) return bad();
        faults.stuck.push_back({*offset, *stuck_value});
    } else if (key == "hold-mark") {
        auto [offset_text, mark] = split_use(value);
        auto offset = parse_number<std::uint32_t>(offset_text);
        if (!offset || !mark) return bad();
        faults.held.push_back({*offset, *mark});
    } else if (key == "raise") {
        // REGISTER:VALUE[@N], where N may be 0 (raised once the host has cleared it).
        auto colon = value.find(':');
        if (colon == std::string_view::npos) return bad();
        auto offset = parse_number<std::uint32_t>(value.substr(0, colon));
        std::string_view rest = value.substr(colon + 1);
        // N is parsed directly rather than through split_use so that @0 survives; an empty or
        // non-numeric N after '@' is still rejected.
        std::optional<unsigned> after = 1;
        if (auto at = rest.find('@'); at != std::string_view::npos) {
            after = parse_number<unsigned>(rest.substr(at + 1));
            rest = rest.substr(0, at);
        }
        auto raised = parse_number<std::uint32_t>(rest);
        if (!offset || !raised || *raised == 0 || !after) return bad();
        faults.raised.push_back({*offset, *raised, *after});
    } else if (key == "hold") {
        if (value == "sentinel" || value == "final") {
            faults.holds.push_back(
                {value == "final" ? HeldStep::Kind::Final : HeldStep::Kind::Sentinel, 0, {}});
        } else if (value.starts_with("batch:")) {
            // substr(6) skips "batch:"; batches count from 0, so hold=batch:0 is valid.
            auto batch = parse_number<unsigned>(value.substr(6));
            if (!batch) return bad();
            faults.holds.push_back({HeldStep::Kind::Batch, *batch, {}});
        } else if (value.starts_with("phase:")) {
            // The phase follows the last colon, so a call's name may hold colons.
            const std::string_view call_phase = value.substr(6);
            auto colon = call_phase.rfind(':');
            // A colon at 0 means an empty call name, as in phase::2; no colon at all, as in
            // phase:fetch, lacks the phase.
            if (colon == std::string_view::npos || colon == 0) return bad();
            auto phase = parse_number<unsigned>(call_phase.substr(colon + 1));
            if (!phase) return bad();
            faults.holds.push_back(
                {HeldStep::Kind::Phase, *phase, std::string(call_phase.substr(0, colon))});
        } else {
            return bad();
        }
    } else if (key == "compute") {
        if (value != "none" && value != "reference") return bad();
        // Only none or reference pass the check above; reference keeps the default true.
        faults.compute = value == "reference";
    } else if (key == "delay") {
        auto delay = parse_duration(value);
        if (!delay) return bad();
        faults.delay = *delay;
    } else {
        return bad();
    }
    return {};
}

}  // namespace

std::optional<unsigned long> request_number(std::string_view name) {
    for (const auto& r : kRequests)
        if (name == r.key) return r.number;
    auto number = parse_number<unsigned long>(name);
    // A number names a request only with a lowercase 0x prefix, so decimal text and 0X never pass,
    // even though parse_number reads them.
    if (number && name.starts_with("0x")) return number;
    return std::nullopt;
}

const char* request_name(unsigned long number) {
    // Linear reverse lookup that gives nullptr for numbers outside the table, e.g. 0xED99.
    for (const auto& r : kRequests)
        if (r.number == number) return r.name;
    return nullptr;
}

std::optional<int> errno_number(std::string_view name) {
    // Any number in 1..4095 passes without having to be a known errno; 0 and negatives fall
    // through to the name scan, which they cannot match.
    if (auto n = parse_number<int>(name); n && *n > 0 && *n < 4096) return n;
    // Each errno below 134 is named by glibc's strerrorname_np, which returns nullptr for numbers
    // without a name.
    for (int e = 1; e < 134; ++e) {
        const char* known = strerrorname_np(e);
        if (known != nullptr && name == known) return e;
    }
    return std::nullopt;
}

std::string errno_name(int error) {
    const char* known = strerrorname_np(error);
    // An errno with no name is written as its decimal number.
    return known != nullptr ? known : std::to_string(error);
}

std::expected<Faults, std::string> parse_faults(std::string_view text) {
    Faults faults;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // Empty items from doubled or trailing commas are skipped; the first failing item ends the
        // parse, and nothing after it is checked.
        if (!item.empty())
            if (auto r = parse_item(item, faults); !r) return std::unexpected(r.error());
        // The last item has no comma after it.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return faults;
}

std::expected<Config, std::string> config_from_environment() {
    Config config;
    // An empty ZOR_DEVSIM_NODE keeps the default node. RECORD and PACKAGE are taken even when
    // empty, which for both means off.
    if (const char* node = std::getenv("ZOR_DEVSIM_NODE"); node != nullptr && *node != '\0')
        config.node = node;
    if (const char* record = std::getenv("ZOR_DEVSIM_RECORD"); record != nullptr)
        config.record_dir = record;
    if (const char* package = std::getenv("ZOR_DEVSIM_PACKAGE"); package != nullptr)
        config.package = package;
    if (const char* faults = std::getenv("ZOR_DEVSIM_FAULTS"); faults != nullptr) {
        auto parsed = parse_faults(faults);
        // A bad fault list fails the whole configuration with parse_faults' message.
        if (!parsed) return std::unexpected(parsed.error());
        config.faults = std::move(*parsed);
    }
    return config;
}

}  // namespace zor::devsim
