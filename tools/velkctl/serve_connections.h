// The bounds of velkctl serve's connections, apart from the HTTP library that parses the
// requests: every request must be read (request line, headers, body) within a few seconds of
// its start, and connections whose requests carried no token are few and give way. A new
// connection is tokenless until its first request shows the token; when there are too many,
// the oldest tokenless connection is cut, so that a page (or a script) that opens connections
// without end, or trickles them a byte at a time, can never keep a stop from getting in. The
// guard holds a duplicate of each connection's descriptor: it cuts a connection by shutting
// that down, and tells whether the client is still there, without racing the library's own
// close of the descriptor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>

namespace velkctl {

struct ConnectionLimits {
    // Tokenless connections kept at most; a new one beyond cuts the oldest, if that one is
    // older than `grace`.
    size_t tokenless = 16;
    std::chrono::milliseconds grace{100};
    // The time from a request's start (the connection's, or the end of the request before it
    // on the connection) to its last byte.
    std::chrono::milliseconds read_limit{4000};
};

class ConnectionGuard {
public:
    struct Connection;

    explicit ConnectionGuard(ConnectionLimits limits);
    ~ConnectionGuard();  // ends the reaper; cuts nothing
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // A connection was accepted on `fd`; null when it could not be followed (it is cut then).
    Connection* opened(int fd);
    // Its request's headers are in; `tokened`: they carried the token.
    void headers_read(Connection* c, bool tokened);
    // Its request is read whole (headers and body).
    void request_read(Connection* c);
    // Its request was answered: the next one's time starts now.
    void request_done(Connection* c);
    void closed(Connection* c);
    // False once the client has closed its end (or the connection is cut).
    static bool client_here(const Connection* c);

    size_t open_connections() const;
    size_t cut_connections() const;  // for the tests' eyes: how many the guard has cut

private:
    using Clock = std::chrono::steady_clock;
    void cut_locked(Connection& c);
    void reap();

    const ConnectionLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Connection> connections_;  // oldest first
    size_t cut_ = 0;
    bool ending_ = false;
    std::thread reaper_;
};

}  // namespace velkctl
