// The HTTP side of velkctl serve: the page from the binary, the JSON endpoints under /api/
// and the event stream, on cpp-httplib. Every request that changes something carries the
// token (header X-Velkctl-Token) or is refused with 403.
#pragma once

#include <memory>
#include <string>

namespace velkctl {

class Panel;

class PageServer {
public:
    // loopback_only: the server listens on a loopback address and answers only requests
    // addressed to this machine.
    PageServer(Panel& panel, std::string token, bool loopback_only);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Binds host:port (port 0: any free one). False, with the reason, when it cannot.
    bool bind(const std::string& host, int port, std::string& error);
    int port() const { return port_; }
    // Serves until stop(); call after bind.
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace velkctl
