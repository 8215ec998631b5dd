/*
 * Runs a fake RESP server on a kernel-chosen loopback port. An acceptor thread polls the listener
 * and a stop pipe, and starts a serve thread for each connection. Each serve thread buffers reads,
 * splits them into commands, logs each one, and answers with the hook's reply or the built-in one.
 * One mutex guards the values, the command log, the open sockets and the thread list. The
 * destructor stops the acceptor, shuts down open sockets so the serve threads wake, and joins
 * them.
 */
#include "tests/support/fake_redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

namespace zor::testing {

namespace {

// Parses one command (an array of bulk strings) from the front of `in`; nothing while it is
// incomplete. Anything else is taken as an inline command, split at spaces.
std::optional<std::vector<std::string>> take_command(std::string& in) {
    // Reads the decimal between from and the next CRLF and moves end past that CRLF; nothing if
    // the CRLF has not arrived yet.
    auto number = [&](std::size_t from, std::size_t& end) -> std::optional<long> {
        end = in.find("\r\n", from);
        if (end == std::string::npos) return std::nullopt;
        long value = 0;
        std::from_chars(in.data() + from, in.data() + end, value);
        end += 2;
        return value;
    };
    if (in.empty()) return std::nullopt;
    std::vector<std::string> words;
    std::size_t at = 0;
    // Inline form: "PING a\r\n" becomes the words PING and a, and the line with its CRLF is
    // dropped from the buffer.
    if (in[0] != '*') {
        auto end = in.find("\r\n");
        if (end == std::string::npos) return std::nullopt;
        std::string line = in.substr(0, end);
        in.erase(0, end + 2);
        for (std::size_t p = 0; p < line.size();) {
            auto space = line.find(' ', p);
            words.push_back(line.substr(p, space - p));
            p = space == std::string::npos ? line.size() : space + 1;
        }
        return words;
    }
    // Array form: for "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", count 2 leaves at 4, GET is read from 8
    // and at moves to 13, then k is read from 17 and at ends at 20.
    auto count = number(1, at);
    if (!count) return std::nullopt;
    for (long i = 0; i < *count; ++i) {
        if (at >= in.size() || in[at] != '$') return std::nullopt;
        auto size = number(at + 1, at);
        if (!size || in.size() < at + static_cast<std::size_t>(*size) + 2) return std::nullopt;
        words.push_back(in.substr(at, static_cast<std::size_t>(*size)));
        at += static_cast<std::size_t>(*size) + 2;
    }
    // The buffer is cut only after every word is read, so an incomplete command is parsed again
    // from the start once more bytes come.
    in.erase(0, at);
    return words;
}

// Repeats short sends until all bytes are out; MSG_NOSIGNAL makes a closed peer an error return
// rather than SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

LoopbackListener listen_on_loopback(int backlog) {
    LoopbackListener listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, so bind takes a free port, which getsockname then reads
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.fd, backlog), 0);
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size);
    listener.port = ntohs(address.sin_port);
    return listener;
}

FakeRedis::FakeRedis(Options options) : options_(std::move(options)) {
    const LoopbackListener listener = listen_on_loopback(64);
    listener_ = listener.fd;
    port_ = listener.port;
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRedis::~FakeRedis() {
    (void)::write(stop_[1], "x", 1);
    // Joining the acceptor first means no socket or thread is added while they are shut down and
    // joined.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // The lock is released first because each serve thread takes it to remove its socket before it
    // can finish.
    for (std::thread& t : threads_) t.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

std::string FakeRedis::url() const {
    return "redis://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::vector<std::string>> FakeRedis::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::optional<std::string> FakeRedis::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void FakeRedis::set_value(const std::string& key, std::string value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

std::string FakeRedis::bulk(std::string_view bytes) {
    return "$" + std::to_string(bytes.size()) + "\r\n" + std::string(bytes) + "\r\n";
}

std::string FakeRedis::error(std::string_view text) {
    return "-" + std::string(text) + "\r\n";
}

void FakeRedis::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeRedis::serve(int fd) {
    std::string in;
    char buffer[1 << 16];
    for (;;) {
        // With no idle_timeout the wait is -1, which is unlimited; a poll returning 0 means
        // nothing arrived within the timeout.
        int wait = options_.idle_timeout ? static_cast<int>(options_.idle_timeout->count()) : -1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait) == 0) break;  // idle too long
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        bool closing = false;
        // Several pipelined commands from one read are answered in order; a partial one stays in
        // the buffer for the next read.
        while (auto command = take_command(in)) {
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(*command);
            }
            std::optional<FakeReply> reply;
            if (options_.hook) reply = options_.hook(*command);
            if (!reply) reply = ordinary(*command);
            if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
            if (!send_all(fd, reply->bytes) || reply->close) {
                closing = true;
                break;
            }
        }
        if (closing) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    // The socket leaves open_ and is closed under the lock, so the destructor never shuts down a
    // closed number.
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
}

FakeReply FakeRedis::ordinary(const std::vector<std::string>& command) {
    const std::string name = command.empty() ? "" : command[0];
    std::lock_guard lock(mutex_);
    if (name == "AUTH" || name == "SELECT") return {"+OK\r\n"};
    if (name == "SET" && command.size() == 3) {
        values_[command[1]] = command[2];
        return {"+OK\r\n"};
    }
    if (name == "STRLEN" && command.size() == 2) {
        auto found = values_.find(command[1]);
        return {":" + std::to_string(found == values_.end() ? 0 : found->second.size()) + "\r\n"};
    }
    if (name == "GETRANGE" && command.size() == 4) {
        auto found = values_.find(command[1]);
        std::string value = found == values_.end() ? "" : found->second;
        // The reply is the value up to index command[3]: for "hello" and 2, min(3, 5) is 3, giving
        // "hel".
        std::size_t end = std::min<std::size_t>(std::stoul(command[3]) + 1, value.size());
        return {bulk(value.substr(0, end))};
    }
    return {error("ERR unknown command")};
}

}  // namespace zor::testing
