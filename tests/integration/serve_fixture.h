// velkctl serve as a process of its own for the tests that press it hard: started on
// simulated drives (in its own process, or on a separate velkcom-sim whose line is paced like
// a real one), asked over HTTP on loopback, and the drives' state read back through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/json_reader.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace velk::test {

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
};

// A simulated bus in a process of its own: velkcom-sim with these options (servos on).
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& options);
    ~SimProcess();  // ends it as a user would, so that it removes its directory
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    const std::string& device() const { return device_; }
    bool started() const { return !device_.empty(); }

private:
    std::unique_ptr<ChildProcess> child_;
    std::string device_;
};

class ServeProcess {
public:
    // velkctl with these link options, then "serve --listen 127.0.0.1:PORT" (0: any port).
    ServeProcess(const std::vector<std::string>& link_options,
                 const std::vector<std::string>& env = {}, int port = 0);
    ~ServeProcess();
    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    const std::string& token() const { return token_; }
    ChildProcess& child() { return *child_; }

    // One request on a connection of its own; with `token` empty, none is sent.
    HttpAnswer request(const std::string& method, const std::string& path, const std::string& token,
                       int timeout_ms = 10000) const;
    HttpAnswer post(const std::string& path) const { return request("POST", path, token_); }
    // A fresh status of the axis from its drive, through the server.
    JsonValue axis(int n) const;
    // Not running, and at the same place twice a little apart.
    bool standing(int n) const;
    // Resident memory of the server process, in KiB.
    long rss_kib() const;
    // SIGINT, and the exit status (-1: it did not end within the time).
    int end(int timeout_ms = 15000);

private:
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
    std::string token_;
};

}  // namespace velk::test
