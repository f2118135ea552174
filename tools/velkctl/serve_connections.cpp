/*
 * Keeps a list of open connections under one mutex and cuts those that break the limits. The HTTP
 * callbacks report each step of a connection through opened(), headers_read(), request_read(),
 * request_done() and closed(), while a reaper thread looks for requests that take too long to
 * arrive. A null connection is accepted in each of these calls and is simply not followed.
 */
#include "serve_connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkctl {

struct ConnectionGuard::Connection {
    int fd = -1;  // our duplicate
    bool reading = true;
    bool tokened = false;
    bool cut = false;
    Clock::time_point since{};
    // Its own place in the list, so that closed() can erase it without a search; list nodes do not
    // move, so pointers handed out stay valid until then.
    std::list<Connection>::iterator self;
};

ConnectionGuard::ConnectionGuard(ConnectionLimits limits) : limits_(limits) {
    reaper_ = std::thread([this] { reap(); });
}

ConnectionGuard::~ConnectionGuard() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    reaper_.join();
    for (Connection& c : connections_) close(c.fd);
}

ConnectionGuard::Connection* ConnectionGuard::opened(int fd) {
    int mine = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) {
        shutdown(fd, SHUT_RDWR);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(Connection{});
    Connection& c = connections_.back();
    c.fd = mine;
    c.since = Clock::now();
    c.self = std::prev(connections_.end());
    auto evictable = [](const Connection& other) {
        return other.reading && !other.tokened && !other.cut;
    };
    size_t tokenless = 0;
    for (const Connection& other : connections_) tokenless += evictable(other);
    // The new connection is already counted. With the defaults the 17th tokenless one cuts the
    // oldest if that is 150 ms older, but not if it is 80 ms older; at most one is cut per call.
    if (tokenless > limits_.tokenless) {
        Connection* oldest = nullptr;
        for (Connection& other : connections_)
            if (evictable(other) && (!oldest || other.since < oldest->since)) oldest = &other;
        if (oldest && c.since - oldest->since > limits_.grace) cut_locked(*oldest);
    }
    return &c;
}

void ConnectionGuard::headers_read(Connection* c, bool tokened) {
    if (!c) return;
    std::lock_guard<std::mutex> lock(mutex_);
    c->tokened = c->tokened || tokened;
}

void ConnectionGuard::request_read(Connection* c) {
    if (!c) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // While its request is being answered, a connection is exempt from the read limit and from
    // eviction.
    c->reading = false;
}

void ConnectionGuard::request_done(Connection* c) {
    if (!c) return;
    std::lock_guard<std::mutex> lock(mutex_);
    c->reading = true;
    c->since = Clock::now();
}

void ConnectionGuard::closed(Connection* c) {
    if (!c) return;
    std::lock_guard<std::mutex> lock(mutex_);
    close(c->fd);
    connections_.erase(c->self);
}

bool ConnectionGuard::client_here(const Connection* c) {
    if (!c) return true;
    pollfd p{c->fd, POLLRDHUP, 0};
    // A failed poll says nothing about the client, so it counts as present.
    if (poll(&p, 1, 0) < 0) return true;
    return !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

size_t ConnectionGuard::open_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

size_t ConnectionGuard::cut_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_;
}

void ConnectionGuard::cut_locked(Connection& c) {
    if (c.cut) return;
    c.cut = true;
    ++cut_;
    // The entry stays listed until closed() removes it.
    shutdown(c.fd, SHUT_RDWR);
}

void ConnectionGuard::reap() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_) {
        changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return ending_; });
        auto now = Clock::now();
        for (Connection& c : connections_)
            if (c.reading && now - c.since > limits_.read_limit) cut_locked(c);
    }
}

}  // namespace velkctl
