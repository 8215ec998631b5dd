#include "cli/profile/profile_serve.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/sha256.h"
#include "profile/query.h"

namespace zor::cli {

namespace {

// JSON answers say their character set. (The parameter also kept the library from compressing
// them before every answer was sent as content of a known length, which it never compresses.)
constexpr const char* kJson = "application/json; charset=utf-8";

ServeAnswer text_answer(int status, std::string_view reason) {
    return {status, "text/plain; charset=utf-8", std::string(reason) + "\n"};
}

ServeAnswer bad_request(std::string_view reason) {
    return text_answer(400, reason);
}

void append_u32(std::string& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                           static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    out.append(bytes, 4);
}

// The parameters one route takes: each a decimal number within its range, given at most once;
// `required` ones must be there. Anything else is a bad request.
struct Param {
    std::string_view name;
    std::uint64_t min;
    std::uint64_t max;
    bool required;
};

struct Parsed {
    std::map<std::string_view, std::uint64_t> values;
    std::optional<std::string> error;

    std::optional<std::uint64_t> get(std::string_view name) const {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

// Up to 20 decimal digits without a sign; more than 64 bits is out of every range anyway.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Parsed parse_params(const ServeParams& params, std::initializer_list<Param> accepted) {
    Parsed out;
    for (const auto& [name, text] : params) {
        const Param* p = nullptr;
        for (const Param& a : accepted) {
            if (a.name == name) p = &a;
        }
        if (p == nullptr) {
            out.error = "unknown parameter";
            return out;
        }
        if (out.values.contains(p->name)) {
            out.error = fmt::format("{} given twice", p->name);
            return out;
        }
        auto value = decimal(text);
        if (!value) {
            out.error = fmt::format("{} is not a decimal number", p->name);
            return out;
        }
        if (*value < p->min || *value > p->max) {
            out.error = fmt::format("{} is out of range {}..{}", p->name, p->min, p->max);
            return out;
        }
        out.values.emplace(p->name, *value);
    }
    for (const Param& a : accepted) {
        if (a.required && !out.values.contains(a.name)) {
            out.error = fmt::format("{} is missing", a.name);
            return out;
        }
    }
    return out;
}

std::string profile_json(const package::ProfileReport& report, const PageTables& tables,
                         const profile::TimelineIndex& index) {
    std::string out;
    json::Writer json(out, json::Layout::Compact);
    json.begin_object();
    json.member("clockHz", report.clock_hz);
    json.member("tileCount", std::uint64_t{report.tiles.size()});
    json.member("sampleCount", index.sample_count());
    json.member("fullEnd", index.full_end());
    json.key("tiles");
    json.begin_array();
    for (std::size_t r = 0; r < index.rows(); ++r) json.value(index.physical_tile(r));
    json.end_array();
    write_page_tables(json, tables);
    json.key("figures");
    json.begin_array();
    for (const auto& f : index.step_totals()) {
        json.begin_array();
        json.value(f.count);
        json.value(f.total);
        json.value(f.longest_duration);
        json.value(f.longest_row);
        json.value(f.longest_index);
        json.value(f.longest_offset);
        json.end_array();
    }
    json.end_array();
    json.end_object();
    return out;
}

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Summaries below this many cells take a few milliseconds: not worth a thread.
constexpr std::uint64_t kParallelSummaryCells = std::uint64_t{1} << 18;

// Rows a summary thread takes at a time: enough that taking them costs nothing.
constexpr std::size_t kSummaryRowsAtATime = 8;

std::size_t summary_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

}  // namespace

ServedProfile::ServedProfile(package::ProfileReport report)
    : report_(std::move(report)),
      tables_(page_tables(report_)),
      index_(report_, timeline_steps(tables_)),
      busy_(index_),
      page_(render_served_page()),
      profile_json_(profile_json(report_, tables_, index_)) {}

ServeAnswer ServedProfile::answer(std::string_view path, const ServeParams& params) const {
    const std::uint64_t full_end = index_.full_end();
    if (path == "/") {
        if (auto p = parse_params(params, {}); p.error) return bad_request(*p.error);
        return {200, "text/html; charset=utf-8", page_};
    }
    if (path == "/api/profile") {
        if (auto p = parse_params(params, {}); p.error) return bad_request(*p.error);
        return {200, kJson, profile_json_};
    }
    if (path == "/api/overview") {
        auto p = parse_params(params, {{"width", 1, kMaxServeWidth, true}});
        if (p.error) return bad_request(*p.error);
        return overview(*p.get("width"));
    }
    if (path == "/api/timeline") {
        auto p = parse_params(params, {{"start", 0, full_end, true},
                                       {"end", 1, full_end, true},
                                       {"width", 1, kMaxServeWidth, true},
                                       {"limit", 0, kMaxSampleThreshold, false}});
        if (p.error) return bad_request(*p.error);
        const std::uint64_t start = *p.get("start"), end = *p.get("end");
        if (start >= end) return bad_request("start must be below end");
        return timeline(start, end, *p.get("width"),
                        p.get("limit").value_or(kDefaultSampleThreshold));
    }
    if (path == "/api/active") {
        auto p = parse_params(params, {{"offset", 0, full_end, true}});
        if (p.error) return bad_request(*p.error);
        return active(*p.get("offset"));
    }
    if (path == "/api/sample") {
        if (index_.rows() == 0) return bad_request("the profile has no tiles");
        auto p = parse_params(params,
                              {{"row", 0, index_.rows() - 1, true}, {"offset", 0, full_end, true}});
        if (p.error) return bad_request(*p.error);
        return sample(*p.get("row"), *p.get("offset"));
    }
    return text_answer(404, "not found");
}

ServeAnswer ServedProfile::overview(std::uint64_t width) const {
    const std::vector<double> busy = busy_.overview(static_cast<std::uint32_t>(width));
    std::string out(busy.size() * sizeof(double), '\0');
    std::memcpy(out.data(), busy.data(), out.size());
    return {200, "application/octet-stream", std::move(out)};
}

ServeAnswer ServedProfile::timeline(std::uint64_t start, std::uint64_t end, std::uint64_t width,
                                    std::uint64_t limit) const {
    const std::size_t rows = index_.rows();
    const std::uint64_t n = index_.touching_count(start, end);
    const auto saturated = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xffffffffu));
    std::string out;
    if (n <= limit) {
        out.reserve(16 + 4 * rows + 12 * n);
        for (std::uint32_t word :
             {0u, static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(width), saturated})
            append_u32(out, word);
        const std::size_t counts = out.size();
        out.append(4 * rows, '\0');
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint32_t count = 0;
            index_.touching(r, start, end, [&](const profile::RowSample& s) {
                append_u32(out, s.step);
                append_u32(out, s.offset);
                append_u32(out, s.duration);
                ++count;
            });
            std::string row_count;
            append_u32(row_count, count);
            out.replace(counts + 4 * r, 4, row_count);
        }
        return {200, "application/octet-stream", std::move(out)};
    }
    if (rows * width > kMaxSummaryCells) return bad_request("too many rows times columns");
    // Every byte is written below: no need to clear megabytes first.
    out.resize_and_overwrite(16 + 4 * rows * width, [](char*, std::size_t n) { return n; });
    std::string header;
    for (std::uint32_t word :
         {1u, static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(width), saturated})
        append_u32(header, word);
    out.replace(0, 16, header);
    const profile::WindowColumns window(start, end, static_cast<std::uint32_t>(width));
    // A large summary is shared among the processors: each thread takes the next few rows
    // until none are left, so a processor busy with something else (the browser, another
    // answer) takes fewer. Each row is written into its own part of the answer. Everything
    // that can fail is allocated before the threads start.
    const std::size_t parts = rows * width >= kParallelSummaryCells ? summary_threads() : 1;
    std::vector<std::vector<std::uint32_t>> columns(parts, std::vector<std::uint32_t>(width));
    std::vector<double> cpu_ms(parts, 0.0);
    std::atomic<std::size_t> next_row = 0;
    auto summarise = [&](std::size_t part) {
        const double began = thread_cpu_ms();
        for (;;) {
            const std::size_t first = next_row.fetch_add(kSummaryRowsAtATime);
            if (first >= rows) break;
            for (std::size_t r = first; r < std::min(rows, first + kSummaryRowsAtATime); ++r) {
                index_.painted_steps(r, window, columns[part]);
                std::memcpy(out.data() + 16 + 4 * r * width, columns[part].data(), 4 * width);
            }
        }
        cpu_ms[part] = thread_cpu_ms() - began;
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(parts);
        for (std::size_t part = 1; part < parts; ++part) {
            try {
                helpers.emplace_back(summarise, part);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the rows are shared among those there are
            }
        }
        summarise(0);
    }
    ServeAnswer answer{200, "application/octet-stream", std::move(out)};
    for (std::size_t part = 1; part < parts; ++part) answer.helper_cpu_ms += cpu_ms[part];
    return answer;
}

void ServedProfile::running_at(std::size_t row, std::uint64_t offset,
                               const std::function<bool(const profile::RowSample&)>& visit) const {
    // The index finds the samples that touch the instant; the query engine's own test of
    // "running at an offset" decides, so the cursor agrees with profile-query --at-offset.
    profile::Query at;
    at.at_offset = offset;
    const package::TileProfile& tile = index_.tile(row);
    bool more = true;
    index_.touching(row, offset, offset, [&](const profile::RowSample& s) {
        if (!more) return;
        const auto& sample = tile.samples[s.index];
        if (profile::matches_query(at, tile.physical_tile, report_.step_of(sample), s.offset,
                                   s.duration))
            more = visit(s);
    });
}

ServeAnswer ServedProfile::active(std::uint64_t offset) const {
    std::map<std::uint32_t, std::uint64_t> steps;
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < index_.rows(); ++r) {
        running_at(r, offset, [&](const profile::RowSample& s) {
            ++steps[s.step];
            ++total;
            return true;
        });
    }
    std::string out;
    json::Writer json(out, json::Layout::Compact);
    json.begin_object();
    json.member("offset", offset);
    json.member("total", total);
    json.key("steps");
    json.begin_array();
    for (const auto& [step, count] : steps) {
        json.begin_array();
        json.value(step);
        json.value(count);
        json.end_array();
    }
    json.end_array();
    json.end_object();
    return {200, kJson, std::move(out)};
}

ServeAnswer ServedProfile::sample(std::uint64_t row, std::uint64_t offset) const {
    std::optional<profile::RowSample> first;
    // Samples come in file order: the first running one is the one under the pointer.
    running_at(row, offset, [&](const profile::RowSample& s) {
        first = s;
        return false;
    });
    std::string out;
    json::Writer json(out, json::Layout::Compact);
    json.begin_object();
    json.member("row", row);
    json.member("offset", offset);
    json.key("sample");
    if (first) {
        json.begin_array();
        json.value(first->index);
        json.value(first->step);
        json.value(first->offset);
        json.value(first->duration);
        json.end_array();
    } else {
        json.null();
    }
    json.end_object();
    return {200, kJson, std::move(out)};
}

namespace {

struct IpAddress {
    int family = 0;
    in6_addr bytes{};  // an IPv4 address in its first four bytes

    bool operator==(const IpAddress& other) const {
        return family == other.family && std::memcmp(&bytes, &other.bytes, sizeof bytes) == 0;
    }
};

std::optional<IpAddress> ip_literal(std::string_view text) {
    const std::string s(text);
    IpAddress a;
    if (::inet_pton(AF_INET, s.c_str(), &a.bytes) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (::inet_pton(AF_INET6, s.c_str(), &a.bytes) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

bool is_loopback(const IpAddress& a) {
    if (a.family == AF_INET) return reinterpret_cast<const std::uint8_t*>(&a.bytes)[0] == 127;
    return IN6_IS_ADDR_LOOPBACK(&a.bytes);
}

bool is_wildcard(const IpAddress& a) {
    if (a.family == AF_INET) {
        std::uint32_t word;
        std::memcpy(&word, &a.bytes, 4);
        return word == 0;
    }
    return IN6_IS_ADDR_UNSPECIFIED(&a.bytes);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool host_allowed(std::string_view host, std::string_view address, std::uint16_t port) {
    const auto bound = ip_literal(address);
    if (!bound) return false;
    // Split off the port: "[v6]:port" or "name-or-v4:port". A missing port is only the
    // default port of the scheme.
    std::string_view name;
    std::string_view port_text;
    bool bracketed = false;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return false;
            port_text = rest.substr(1);
        }
        bracketed = true;
    } else {
        const std::size_t colon = host.rfind(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos) port_text = host.substr(colon + 1);
        if (name.find(':') != std::string_view::npos) return false;
    }
    if (port_text.empty()) {
        if (host.ends_with(':') || port != 80) return false;
    } else {
        // The port exactly as this server writes it: no sign, no leading zeros.
        if (port_text != std::to_string(port)) return false;
    }
    const auto literal = ip_literal(name);
    // An IPv6 literal must be bracketed, an IPv4 one must not.
    if (literal && (literal->family == AF_INET6) != bracketed) return false;
    if (!literal && bracketed) return false;
    if (is_wildcard(*bound)) return literal.has_value();
    if (is_loopback(*bound)) {
        if (!literal) return equals_ignoring_case(name, "localhost");
        return *literal == *bound || *literal == *ip_literal("127.0.0.1") ||
               *literal == *ip_literal("::1");
    }
    return literal && *literal == *bound;
}

bool token_matches(std::string_view given, std::string_view token) {
    // Every byte of the expected token is compared whatever the given text holds.
    unsigned char differ = given.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        differ |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
    }
    return differ == 0;
}

namespace {

std::string base64(const Sha256Digest& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    // 32 bytes leave two: three characters and one pad.
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    for (int shift : {18, 12, 6}) out += kAlphabet[(v >> shift) & 63];
    out += '=';
    return out;
}

}  // namespace

std::string content_security_policy(std::string_view page) {
    std::string scripts;
    std::size_t at = 0;
    while ((at = page.find("<script", at)) != std::string_view::npos) {
        const std::size_t open_end = page.find('>', at);
        const std::size_t close = page.find("</script>", open_end);
        if (open_end == std::string_view::npos || close == std::string_view::npos) break;
        if (auto digest = sha256(page.substr(open_end + 1, close - open_end - 1)))
            scripts += " 'sha256-" + base64(*digest) + "'";
        at = close;
    }
    if (scripts.empty()) scripts = " 'none'";
    return "default-src 'none'; script-src" + scripts +
           "; style-src 'unsafe-inline'; connect-src 'self'; img-src 'none'; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'";
}

namespace {

// The library's own pool queues without bound; this one makes the accepting thread wait while
// `capacity` connections are already waiting, so a flood of connections backs up in the
// kernel's listen queue instead of in memory.
class BoundedPool final : public httplib::TaskQueue {
  public:
    BoundedPool(std::size_t workers, std::size_t capacity) : capacity_(capacity) {
        for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return jobs_.size() < capacity_ || stopping_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (auto& t : threads_) t.join();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                // What was accepted is still answered, then the worker ends.
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            fn();
        }
    }

    std::size_t capacity_;
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    bool stopping_ = false;
};

constexpr std::size_t kWorkers = 8;
constexpr std::size_t kQueuedConnections = 64;

std::expected<std::string, Error> random_token() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                Error(OsError(errno)).context("cannot read the system's random source"));
        }
        got += static_cast<std::size_t>(n);
    }
    return fmt::format("{:02x}", fmt::join(bytes, ""));
}

// What a browser on this machine opens: the loopback address of the bound family for a
// wildcard address, the address itself otherwise.
std::string url_host(const std::string& address) {
    const auto a = ip_literal(address);
    const bool v6 = a && a->family == AF_INET6;
    std::string host = address;
    if (a && is_wildcard(*a)) host = v6 ? "::1" : "127.0.0.1";
    return v6 ? "[" + host + "]" : host;
}

// The query as it was sent, pair by pair: the library's own parsing drops a repeated pair, and
// no value the server takes needs decoding.
ServeParams query_params(std::string_view target) {
    ServeParams params;
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return params;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        params.emplace_back(std::string(pair.substr(0, eq)),
                            eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

}  // namespace

HandlerResult run_profile_serve(const ProfileServe& command) {
    auto report = read_profile_report(command.profile);
    if (!report) return std::unexpected(report.error());
    const auto served = std::make_unique<ServedProfile>(std::move(*report));
    // A summary answer is megabytes, freed once sent. By default each one is mapped afresh and
    // unmapped after: a page fault and a cleared page for every 4 KiB, a fifth of the answer's
    // time. Kept on the heap instead, the next answer reuses the same memory.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    auto token = random_token();
    if (!token) return std::unexpected(token.error());
    const std::string address = command.address.value_or("127.0.0.1");

    // SIGINT and SIGTERM are taken by one thread that stops the server; every other thread,
    // the workers started below included, has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

    httplib::Server server;
    server.new_task_queue = [] { return new BoundedPool(kWorkers, kQueuedConnections); };
    // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second server bind the
    // same port and take half of the requests.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The library writes a response's headers and body apart: without this, the body waits for
    // the client's delayed acknowledgement of the headers (40 ms on Linux) on every answer.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(0);
    server.set_default_headers(
        {{"Cache-Control", "no-store"},
         {"X-Content-Type-Options", "nosniff"},
         {"Content-Security-Policy", content_security_policy(served->page())},
         {"Referrer-Policy", "no-referrer"}});
    std::uint16_t port = command.port;
    auto route = [&](const httplib::Request& req, httplib::Response& res) {
        // The body is moved, not copied (a summary of the timeline is megabytes), and handed
        // over as content of a known length, which the library sends as it is: it would
        // compress text otherwise, and over the loopback compressing costs more than sending
        // (brotli takes about 100 ms on the page, ahead of the first paint).
        auto reply = [&](ServeAnswer a) {
            res.status = a.status;
            auto body = std::make_shared<const std::string>(std::move(a.body));
            res.set_content_provider(
                body->size(), a.content_type,
                [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(body->data() + offset, length);
                });
            return httplib::Server::HandlerResponse::Handled;
        };
        if (!host_allowed(req.get_header_value("Host"), address, port) ||
            req.get_header_value_count("Host") != 1)
            return reply(text_answer(403, "forbidden"));
        ServeParams params = query_params(req.target);
        std::size_t tokens = 0;
        bool token_ok = false;
        std::erase_if(params, [&](const auto& p) {
            if (p.first != "token") return false;
            ++tokens;
            token_ok = token_matches(p.second, *token);
            return true;
        });
        if (tokens != 1 || !token_ok) return reply(text_answer(403, "forbidden"));
        if (req.method != "GET") {
            res.set_header("Allow", "GET");
            return reply(text_answer(405, "only GET"));
        }
        if (req.has_header("Transfer-Encoding") ||
            (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0"))
            return reply(text_answer(413, "no request body is accepted"));
        const auto begin = std::chrono::steady_clock::now();
        const double cpu_begin = thread_cpu_ms();
        ServeAnswer answer = served->answer(req.path, params);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - begin;
        // The server's own time, apart from the transfer, and the processor time of it (what a
        // busy machine does not stretch): the browser's tools and the benchmark read them.
        res.set_header("Server-Timing",
                       fmt::format("app;dur={:.3f}, cpu;dur={:.3f}", took.count(),
                                   thread_cpu_ms() - cpu_begin + answer.helper_cpu_ms));
        return reply(std::move(answer));
    };
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        // Memory running out while answering fails that one request, not the server.
        try {
            return route(req, res);
        } catch (const std::exception&) {
            res.status = 500;
            res.set_content("internal error\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
    });

    if (port == 0) {
        const int chosen = server.bind_to_any_port(address);
        if (chosen > 0) port = static_cast<std::uint16_t>(chosen);
    } else if (!server.bind_to_port(address, port)) {
        port = 0;
    }
    if (port == 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return std::unexpected(
            Error::msg(fmt::format("cannot listen on {}:{}", url_host(address), command.port)));
    }
    if (const auto a = ip_literal(address); a && !is_loopback(*a)) {
        log::warn(log::target::stack,
                  "serving beyond this machine: anyone who can reach the address and holds the "
                  "token can read the profile",
                  {{"address", address}, {"port", port}});
    }
    log::info(log::target::stack, "serving profile",
              {{"tiles", std::uint64_t{served->report().tiles.size()}},
               {"samples", served->index().sample_count()},
               {"index_bytes", std::uint64_t{served->index_bytes()}}});
    fmt::print("url=http://{}:{}/?token={}\n", url_host(address), port, *token);
    std::fflush(stdout);

    std::atomic<bool> listening_ended = false;
    std::thread stopper([&] {
        const timespec tick{0, 100'000'000};
        bool stopping = false;
        while (!listening_ended) {
            if (!stopping) {
                siginfo_t info;
                const int signal = ::sigtimedwait(&stop_signals, &info, &tick);
                if (signal > 0) {
                    log::info(log::target::stack, "stopping the server", {{"signal", signal}});
                    stopping = true;
                }
            } else {
                // Until the listening loop has seen it: a stop that came before the loop
                // started would otherwise be lost.
                server.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    });
    const bool listened = server.listen_after_bind();
    listening_ended = true;
    stopper.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!listened) return std::unexpected(Error::msg("the server stopped accepting connections"));
    return {};
}

}  // namespace zor::cli
