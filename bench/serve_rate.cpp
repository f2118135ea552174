// velkctl-serve-bench: the command rate of the line through velkctl serve, with no page open
// and with a page's event stream open and reading, side by side in one run. Target: the rate
// with the stream stays within 10 % of the rate without it.
//
//   velkctl-serve-bench [--short] [--velkctl PATH]
//
// A command here is GET /api/status?axis=0 with the token (a status query and a position
// read: two exchanges on the line, in the line owner's turn) sent back to back by one client,
// as fast as the server answers.
// The two conditions alternate over several rounds, so that a drift of the machine's load
// falls on both alike; each round's figure is the rate over that round.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_output.h"

#ifndef VELKCTL_PATH
#define VELKCTL_PATH "velkctl"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string token;
};

// Starts velkctl --sim 4 serve on a free port and reads the port from the URL it prints.
bool start_server(const std::string& velkctl, Server& server) {
    velk::bench::Child child;
    if (!velk::bench::start_with_output({velkctl, "--sim", "4", "serve", "--listen", "127.0.0.1:0"},
                                        nullptr, child, nullptr))
        return false;
    server.pid = child.pid;
    std::string text;
    char chunk[512];
    auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && text.find('\n', text.find("#token=")) == std::string::npos) {
        ssize_t n = read(child.out_fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(child.out_fd);
    size_t at = text.find("http://127.0.0.1:");
    if (at == std::string::npos) return false;
    server.port = std::atoi(text.c_str() + at + std::strlen("http://127.0.0.1:"));
    size_t token_at = text.find("#token=") + std::strlen("#token=");
    server.token = text.substr(token_at, text.find_first_of("\r\n", token_at) - token_at);
    return server.port > 0 && server.token.size() == 32;
}

// Commands per second over `seconds`, back to back.
double command_rate(int port, const std::string& token, double seconds) {
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers{{"X-Velkctl-Token", token}};
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    int done = 0;
    auto start = Clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        auto res = client.Get("/api/status?axis=0", headers);
        if (!res || res->status != 200) return -1;
        ++done;
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bool short_mode = false;
    std::string velkctl = VELKCTL_PATH;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--short") {
            short_mode = true;
        } else if (a == "--velkctl" && i + 1 < argc) {
            velkctl = argv[++i];
        } else {
            std::fprintf(stderr, "usage: velkctl-serve-bench [--short] [--velkctl PATH]\n");
            return 2;
        }
    }
    Server server;
    if (!start_server(velkctl, server)) {
        std::fprintf(stderr, "velkctl-serve-bench: velkctl serve did not start\n");
        return 1;
    }
    const int rounds = short_mode ? 2 : 5;
    const double seconds = short_mode ? 1.5 : 4.0;
    std::vector<double> without_page, with_page;
    std::atomic<int> events{0};
    bool failed = false;
    for (int round = 0; round < rounds && !failed; ++round) {
        double alone = command_rate(server.port, server.token, seconds);
        // A page: its event stream open and read through to the end of the round.
        std::atomic<bool> reading{true};
        httplib::Client page("127.0.0.1", server.port);
        std::thread stream([&] {
            std::string path = "/api/events?page=bench&token=" + server.token;
            page.Get(path.c_str(), [&](const char* data, size_t size) {
                if (std::string(data, size).find("event: status") != std::string::npos) ++events;
                return reading.load();
            });
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double beside = command_rate(server.port, server.token, seconds);
        reading = false;
        stream.join();
        if (alone < 0 || beside < 0) failed = true;
        without_page.push_back(alone);
        with_page.push_back(beside);
        std::fprintf(stderr, "  round %d: %.1f commands/s alone, %.1f with the page streaming\n",
                     round + 1, alone, beside);
    }
    kill(server.pid, SIGINT);
    int status = 0;
    waitpid(server.pid, &status, 0);
    if (failed) {
        std::fprintf(stderr, "velkctl-serve-bench: a command failed\n");
        return 1;
    }
    double a = median(without_page);
    double b = median(with_page);
    double change = (b - a) / a * 100.0;
    std::printf(
        "velkctl serve: command rate (GET /api/status?axis=0 with the token, two exchanges), %d "
        "rounds "
        "of %.1f s\n",
        rounds, seconds);
    std::printf("  no page open:            %8.1f commands/s (median)\n", a);
    std::printf("  a page open, streaming:  %8.1f commands/s (median), %d status events\n", b,
                events.load());
    std::printf("  change: %+.1f %%  target: within 10 %%  %s\n", change,
                change >= -10.0 ? "met" : "MISSED");
    return 0;
}
