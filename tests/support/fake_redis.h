#pragma once
// A stand-in Redis server on a loopback port for what a real server never does: answers of
// the wrong kind, echoed arguments, slow answers, idle connections closed early. It keeps
// string values in memory and answers AUTH, SELECT, STRLEN, GETRANGE and SET as a server
// would, unless the test's hook answers a command itself. Each connection is served on a
// thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zor::testing {

// A socket listening on a free loopback port, and the port; what the fake servers stand on.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};
LoopbackListener listen_on_loopback(int backlog);

// What the server sends for one command.
struct FakeReply {
    std::string bytes;                   // sent as they are (RESP)
    std::chrono::milliseconds delay{0};  // waited before sending
    bool close = false;                  // the connection is closed after sending
};

class FakeRedis {
  public:
    // A command's words; nothing lets the server answer it as usual.
    using Hook = std::function<std::optional<FakeReply>(const std::vector<std::string>&)>;

    struct Options {
        Hook hook;
        // A connection idle this long is closed, as a server's `timeout` or a NAT does.
        std::optional<std::chrono::milliseconds> idle_timeout;
    };

    explicit FakeRedis(Options options = {});
    FakeRedis(const FakeRedis&) = delete;
    FakeRedis& operator=(const FakeRedis&) = delete;
    ~FakeRedis();

    int port() const { return port_; }
    std::string url() const;  // redis://127.0.0.1:PORT
    // Every command received, in order.
    std::vector<std::vector<std::string>> commands() const;
    int connections() const { return connections_; }
    std::optional<std::string> value(const std::string& key) const;
    void set_value(const std::string& key, std::string value);

    // RESP encodings for hooks.
    static std::string bulk(std::string_view bytes);
    static std::string error(std::string_view text);

  private:
    void accept_loop();
    void serve(int fd);
    FakeReply ordinary(const std::vector<std::string>& command);

    Options options_;
    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
    std::vector<std::vector<std::string>> commands_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace zor::testing
