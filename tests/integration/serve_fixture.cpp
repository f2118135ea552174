/*
 * Starts the simulator and velkctl serve as child processes and keeps what they print: the
 * simulator's device line, and the server's port and token. The started() calls test that captured
 * text, so a child that ran but printed nothing usable counts as not started. HTTP calls go
 * through request(), which opens a connection of its own; axis() reads one drive's state with it,
 * and standing() compares two such reads. Each destructor signals its child and waits for it to
 * exit.
 */
#include "integration/serve_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <thread>

namespace velk::test {

SimProcess::SimProcess(const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.push_back("--servo-on");
    child_ = std::make_unique<ChildProcess>(VELKCOM_SIM, args);
    if (child_->started()) device_ = child_->read_line(10000);
}

SimProcess::~SimProcess() {
    if (!child_ || !child_->started()) return;
    kill(child_->pid(), SIGTERM);
    child_->wait_exit(10000);
}

ServeProcess::ServeProcess(const std::vector<std::string>& link_options,
                           const std::vector<std::string>& env, int port) {
    std::vector<std::string> args = link_options;
    for (const char* word : {"serve", "--listen"}) args.push_back(word);
    args.push_back("127.0.0.1:" + std::to_string(port));
    child_ = std::make_unique<ChildProcess>(VELKCTL, args, env);
    if (!child_->started()) return;
    std::string url;
    // Reads at most five lines, passing over those without a URL. If none has one, port_ stays 0
    // and started() reports false.
    for (int i = 0; i < 5 && url.empty(); ++i) {
        std::string line = child_->read_line(20000);
        if (line.find("http://") != std::string::npos) url = line;
    }
    if (url.empty()) return;
    token_ = url.substr(url.find("#token=") + 7);
    std::string rest = url.substr(url.find("127.0.0.1:") + 10);
    port_ = std::stoi(rest);
}

ServeProcess::~ServeProcess() {
    if (child_ && child_->started()) end();
}

int ServeProcess::end(int timeout_ms) {
    if (!child_ || !child_->started()) return -1;
    kill(child_->pid(), SIGINT);
    int status = child_->wait_exit(timeout_ms);
    // Dropping the child keeps the destructor from signalling it again. A second end() returns -1,
    // and child() must not be called after this.
    child_.reset();
    return status;
}

HttpAnswer ServeProcess::request(const std::string& method, const std::string& path,
                                 const std::string& token, int timeout_ms) const {
    httplib::Client client("127.0.0.1", port_);
    // httplib takes seconds and microseconds apart: 1500 ms becomes 1 and 500000.
    auto seconds = timeout_ms / 1000;
    auto micro = (timeout_ms % 1000) * 1000;
    client.set_read_timeout(seconds, micro);
    client.set_write_timeout(seconds, micro);
    client.set_connection_timeout(seconds, micro);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("X-Velkctl-Token", token);
    auto res = method == "POST" ? client.Post(path.c_str(), headers, "", "text/plain")
                                : client.Get(path.c_str(), headers);
    if (!res) return {};
    return {res->status, res->body};
}

JsonValue ServeProcess::axis(int n) const {
    HttpAnswer a = request("GET", "/api/status?axis=" + std::to_string(n), token_);
    JsonValue value;
    std::string error;
    if (a.status != 200 || !JsonReader::parse(a.body, value, error) || !value.has("axes") ||
        value["axes"].items.empty())
        return {};
    return value["axes"][0];
}

bool ServeProcess::standing(int n) const {
    JsonValue a = axis(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    JsonValue b = axis(n);
    // The has() checks make a failed read count as not standing, since axis() returns an empty
    // value then.
    return a.has("run") && b.has("run") && !a["run"].boolean && !b["run"].boolean &&
           a["position"].number == b["position"].number;
}

long ServeProcess::rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return -1;
}

}  // namespace velk::test
