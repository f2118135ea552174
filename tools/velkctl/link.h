// velkctl's link to the drives: a real port, drives simulated in this process, or the port
// and axes of ZINTSIO.INI; and the words it uses when a call fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::sim {
class Bus;
}

namespace velkctl {

struct LinkOptions {
    std::string port;    // --port
    int sim_drives = 0;  // --sim N: drives 0 to N-1
    int baud_code = 20;  // --baud
    bool baud_given = false;
    std::vector<int> axes;  // --axes
    bool axes_given = false;
    bool progress = false;  // show the link coming up on the terminal
};

// "link state 4 (ready), port error 0 (none), line errors 0x00000000"
std::string link_report();

// "drive error 248 (0xF8: table open already ...)": the number always, the meaning where the
// library knows one.
std::string drive_error_text(int code);

class Link {
public:
    explicit Link(const LinkOptions& options);
    ~Link();  // closes the channel, then the simulated bus
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Brings the link up with these axes (empty: probe all sixteen). On failure prints why on
    // stderr and returns false. With `verbose` the states it passes are printed as they come.
    bool up(const std::vector<int>& axes, bool verbose);

    // The axes the link serves, from the library's axis table.
    std::vector<int> axes() const;
    bool from_ini() const { return options_.port.empty() && options_.sim_drives == 0; }
    bool simulated() const { return options_.sim_drives > 0; }
    const std::string& port() const { return port_; }
    const LinkOptions& options() const { return options_; }
    double up_ms() const { return up_ms_; }

private:
    // Warns on stderr about a ZINTSIO.INI value that is probably a slip.
    void warn_about_config() const;
    // After a failure on the link of ZINTSIO.INI: the lines that say the file or its PORT was
    // missing, so that the library's defaults (COM1) were taken; empty otherwise.
    std::string config_defaults_note() const;
    LinkOptions options_;
    std::unique_ptr<velk::sim::Bus> bus_;
    std::string port_;
    double up_ms_ = 0;
    bool opened_ = false;
};

// Runs one library call that talks to `axis`. On failure prints on stderr what went wrong
// (the drive's refusal with its error code, or silence) and the link's state, and returns
// false.
bool call(const std::string& name, int axis, const std::function<int32_t()>& body);

}  // namespace velkctl
