/*
 * Starts and controls a private redis-server for a test. The constructor takes a free loopback
 * port, spawns the server with posix_spawnp and polls it by connecting until it answers. stop,
 * pause and resume act on the child through signals. The query helpers run redis-cli through
 * run_program with the stored port and credentials.
 */
#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

extern char** environ;

namespace zor::testing {

namespace {

// A TCP connect to the loopback port that succeeds counts as the server being ready.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Binding to port 0 lets the kernel choose an unused port, read back with getsockname; the socket
// closes before returning, so the port can be taken again by the time it is used. On failure the
// test fails and 0 is returned.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        ADD_FAILURE() << "no free loopback port";
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

RedisServer::RedisServer(std::vector<std::string> config) : dir_(temp_dir()) {
    // Another process may take the port between free_port() and the bind: try a few.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = free_port();
        std::vector<std::string> args{"redis-server",
                                      "--port",
                                      std::to_string(port_),
                                      "--bind",
                                      "127.0.0.1",
                                      "--dir",
                                      dir_,
                                      "--save",
                                      "",
                                      "--appendonly",
                                      "no",
                                      "--logfile",
                                      dir_ + "/redis.log"};
        // The caller's config comes after the fixed options.
        args.insert(args.end(), config.begin(), config.end());
        std::vector<char*> argv;
        // argv points into args, so args must outlive the spawn call.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start redis-server";
            return;
        }
        // Up to 200 polls 25 ms apart, about five seconds for each attempt.
        for (int i = 0; i < 200; ++i) {
            if (accepts_connections(port_)) {
                pid_ = pid;
                break;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) break;  // exited: port taken?
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // A server that never answered is killed and reaped before the next port is tried, so no
        // child is left behind.
        if (pid_ < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0) ADD_FAILURE() << "redis-server did not come up; see " << dir_ << "/redis.log";
}

RedisServer::~RedisServer() {
    stop();
}

std::string RedisServer::url() const {
    return "redis://127.0.0.1:" + std::to_string(port_);
}

// SIGCONT first so a paused server does not stay stopped; SIGKILL and waitpid then reap it.
// Resetting pid_ makes a second call, such as the destructor's, do nothing.
void RedisServer::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void RedisServer::pause() {
    if (pid_ >= 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::resume() {
    if (pid_ >= 0) ::kill(pid_, SIGCONT);
}

std::string RedisServer::cli(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> all{"-h", "127.0.0.1", "-p", std::to_string(port_)};
    // The password goes in REDISCLI_AUTH, not on the command line.
    RunOptions options{.stdin_text = input};
    if (!auth_user.empty()) all.insert(all.end(), {"--user", auth_user});
    if (!auth_password.empty()) options.env["REDISCLI_AUTH"] = auth_password;
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run_program("redis-cli", all, options);
    EXPECT_EQ(r.status, 0) << "redis-cli failed: " << r.err;
    return r.out;
}

std::string RedisServer::get(const std::string& key) const {
    std::string out = cli({"--raw", "GET", key});
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void RedisServer::set(const std::string& key, const std::string& value) const {
    // With -x, redis-cli reads the last argument, the value, from standard input, so its bytes
    // pass unchanged.
    EXPECT_EQ(cli({"-x", "SET", key}, value), "OK\n");
}

std::vector<std::string> RedisServer::keys() const {
    std::vector<std::string> keys;
    std::istringstream in(cli({"--raw", "KEYS", "*"}));
    // One key per line; empty lines are skipped.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) keys.push_back(line);
    }
    return keys;
}

}  // namespace zor::testing
