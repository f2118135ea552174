// The pseudo-terminal behind the simulated bus, and the stable link that names it.
#pragma once

#include <string>

namespace velk::sim {

class Pty {
public:
    Pty() = default;
    ~Pty() { close(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // A new pair: master non-blocking, slave raw at 9600 and held open by us, so that the
    // master never sees a hang-up while the port side has the device closed.
    bool open();
    void close();
    bool is_open() const { return master_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& device() const { return device_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string device_;
};

// The rate the slave is set to, in baud (0 when it cannot be read). Reads the kernel's own
// speed fields, so that rates without a B constant (14400) show as they are.
int pty_line_speed(int fd);

// Makes link a symlink to target, replacing what was there in one step.
bool point_link(const std::string& link, const std::string& target);

}  // namespace velk::sim
