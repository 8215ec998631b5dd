#pragma once
// A redis-server of the test's own: started on a free loopback port with a fresh directory and
// no persistence, stopped when dropped.

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/run_cli.h"

namespace zor::testing {

class RedisServer {
  public:
    // `config` is passed on as it is, e.g. {"--requirepass", "pw"}. Fails the test when the
    // server does not come up.
    explicit RedisServer(std::vector<std::string> config = {});
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;
    ~RedisServer();

    int port() const { return port_; }
    // redis://127.0.0.1:PORT
    std::string url() const;
    // redis-cli against this server (as `auth`, a password or USER:PASSWORD, when given);
    // its standard output.
    std::string cli(const std::vector<std::string>& args, const std::string& input = {}) const;
    // A value's bytes exactly (redis-cli --raw adds a line feed).
    std::string get(const std::string& key) const;
    void set(const std::string& key, const std::string& value) const;
    std::vector<std::string> keys() const;

    void stop();    // ends the server now
    void pause();   // SIGSTOP: it accepts connections (the kernel does) but answers nothing
    void resume();  // SIGCONT

    // Who redis-cli logs in as, for servers that want a password.
    std::string auth_user, auth_password;

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
};

// A loopback port nothing listens on at the moment.
int free_port();

}  // namespace zor::testing
