// velkctl serve's bounds against clients that misbehave on purpose, all on loopback: slow
// half-sent requests, a request of half a million header lines, a POST without
// Content-Length, a second server on the same port, and event streams taken without the
// token. Throughout, STOP ALL must be answered within a second.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/program_run.h"
#include "integration/serve_fixture.h"
#include "support/test_env.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Presses STOP ALL every 200 ms until destroyed; counts the presses not answered with 200
// within a second.
class StopPresser {
public:
    explicit StopPresser(const ServeProcess& serve) {
        thread_ = std::thread([this, &serve] {
            while (going_) {
                auto begin = Clock::now();
                HttpAnswer a = serve.request("POST", "/api/stop", serve.token(), 5000);
                ++presses_;
                if (a.status != 200 || Clock::now() - begin > milliseconds(1000)) ++late_;
                std::this_thread::sleep_for(milliseconds(200));
            }
        });
    }
    ~StopPresser() { finish(); }
    void finish() {
        going_ = false;
        if (thread_.joinable()) thread_.join();
    }
    int presses() const { return presses_; }
    int late() const { return late_; }

private:
    std::atomic<bool> going_{true};
    std::atomic<int> presses_{0};
    std::atomic<int> late_{0};
    std::thread thread_;
};

class ServeBounds : public testing::Test {
protected:
    void SetUp() override {
        use_private_namespace();
        serve_ = std::make_unique<ServeProcess>(std::vector<std::string>{"--sim", "4"});
        ASSERT_TRUE(serve_->started());
    }
    void TearDown() override {
        if (serve_) {
            EXPECT_EQ(serve_->end(), 0);
        }
    }
    // A raw request and the status of its answer (0: none within the time).
    int raw_status(const std::string& request, int timeout_ms = 3000) {
        int fd = connect_loopback(serve_->port());
        if (fd < 0) return -1;
        send_all(fd, request);
        std::string answer;
        char chunk[4096];
        auto until = Clock::now() + milliseconds(timeout_ms);
        while (Clock::now() < until && answer.find("\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            answer.append(chunk, static_cast<size_t>(n));
        }
        close(fd);
        if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
        return std::stoi(answer.substr(9, 3));
    }
    std::string with_token(const std::string& line) const {
        return line + "\r\nHost: 127.0.0.1\r\nX-Velkctl-Token: " + serve_->token() + "\r\n";
    }
    std::unique_ptr<ServeProcess> serve_;
};

// Half-sent requests, a header byte a second, on more connections than the server has room
// for, re-opened as soon as they are cut: the server cuts them, and STOP ALL, the page and a
// move all get through meanwhile.
TEST_F(ServeBounds, SlowHalfSentRequestsNeverKeepAStopOut) {
    std::atomic<bool> going{true};
    std::atomic<int> cut{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 40; ++i)
        slow.emplace_back([&] {
            int fd = -1;
            while (going) {
                if (fd < 0) {
                    fd = connect_loopback(serve_->port());
                    if (fd < 0 || !send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")) {
                        if (fd >= 0) close(fd);
                        fd = -1;
                        std::this_thread::sleep_for(milliseconds(50));
                        continue;
                    }
                }
                std::this_thread::sleep_for(milliseconds(1000));
                char byte = 'a';
                pollfd p{fd, POLLIN, 0};
                bool closed = poll(&p, 1, 0) > 0;
                if (closed || send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                    ++cut;
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) close(fd);
        });
    StopPresser presser(*serve_);
    auto until = Clock::now() + milliseconds(7000);
    int page_misses = 0;
    int pages = 0;
    while (Clock::now() < until) {
        ++pages;
        if (serve_->request("GET", "/", "", 2000).status != 200) ++page_misses;
        std::this_thread::sleep_for(milliseconds(300));
    }
    HttpAnswer move = serve_->post("/api/move?axis=2&position=777&page=p");
    presser.finish();
    going = false;
    for (std::thread& t : slow) t.join();
    std::printf("slow requests: %d cut; STOP ALL late or refused %d of %d; page missed %d of %d\n",
                cut.load(), presser.late(), presser.presses(), page_misses, pages);
    EXPECT_EQ(presser.late(), 0) << "of " << presser.presses();
    EXPECT_EQ(page_misses, 0);
    EXPECT_EQ(move.status, 200) << move.body;
    EXPECT_GT(cut.load(), 0) << "the server cut none of them";
}

// Half a million header lines in one request, four at once: the server refuses each once its
// small budget per connection is spent, its memory stays put, and STOP ALL gets through.
TEST_F(ServeBounds, AHeaderFloodIsCutOffAndMemoryStaysBounded) {
    long before = serve_->rss_kib();
    ASSERT_GT(before, 0);
    std::atomic<long> peak{before};
    std::atomic<bool> watching{true};
    std::thread watch([&] {
        while (watching) {
            peak = std::max(peak.load(), serve_->rss_kib());
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    StopPresser presser(*serve_);
    std::vector<std::thread> floods;
    std::atomic<long> sent_kib{0};
    for (int i = 0; i < 4; ++i)
        floods.emplace_back([&] {
            int fd = connect_loopback(serve_->port());
            if (fd < 0) return;
            std::string lines;
            for (int n = 0; n < 5000; ++n)
                lines += "X-Flood: 0123456789abcdefghijklmnopqrstuvwxyz\r\n";
            bool open = send_all(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            for (int block = 0; open && block < 100; ++block) {  // 500,000 lines
                open = send_all(fd, lines);
                if (open) sent_kib += static_cast<long>(lines.size() / 1024);
            }
            close(fd);
        });
    for (std::thread& t : floods) t.join();
    std::this_thread::sleep_for(milliseconds(500));
    presser.finish();
    watching = false;
    watch.join();
    std::printf(
        "header flood: %ld KiB sent before the server closed; RSS %ld -> %ld KiB; STOP "
        "ALL late %d of %d\n",
        sent_kib.load(), before, peak.load(), presser.late(), presser.presses());
    EXPECT_LT(peak - before, 16 * 1024) << "KiB";
    EXPECT_LT(sent_kib.load(), 4 * 4096) << "the server read far more than its budget";
    EXPECT_EQ(presser.late(), 0);
    // One request with too many header lines, each short: refused as such.
    std::string many = with_token("GET /api/axes HTTP/1.1");
    for (int n = 0; n < 100; ++n) many += "X-" + std::to_string(n) + ": 1\r\n";
    EXPECT_EQ(raw_status(many + "\r\n"), 431);
}

// The natural curl -X POST sends no Content-Length: the request has no body and is answered
// at once, not after a wait for a body that never comes.
TEST_F(ServeBounds, APostWithoutContentLengthIsAnsweredAtOnce) {
    auto begin = Clock::now();
    int status =
        raw_status(with_token("POST /api/move?axis=2&position=5555&page=curl HTTP/1.1") + "\r\n");
    EXPECT_EQ(status, 200);
    EXPECT_LT(Clock::now() - begin, milliseconds(2000));
    EXPECT_TRUE(eventually([&] { return serve_->axis(2)["position"].number == 5555; }, 5000));
    // A body is not what the API takes.
    EXPECT_EQ(raw_status(with_token("POST /api/stop HTTP/1.1") + "Content-Length: 1000000\r\n\r\n"),
              413);
}

// Without the token no stream can be had: a page of another site can neither take the
// streams' places nor keep a page's hold alive with that page's id.
TEST_F(ServeBounds, StreamsNeedTheTokenAndTheirPlacesAreKeptForPagesThatHaveIt) {
    std::string token = serve_->token();
    EXPECT_EQ(serve_->request("GET", "/api/events?page=thief", "").status, 403);
    EXPECT_EQ(serve_->request("GET", "/api/events?page=thief&token=0123", "").status, 403);
    // A page holds axis 0 by moving it; without a stream its hold lasts 5 s from its request.
    ASSERT_EQ(serve_->post("/api/move?axis=0&position=100&page=owner").status, 200);
    std::atomic<bool> going{true};
    std::thread keeper([&] {
        while (going) {
            int fd = connect_loopback(serve_->port());
            send_all(fd, "GET /api/events?page=owner HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            std::this_thread::sleep_for(milliseconds(200));
            close(fd);
        }
    });
    // Tokenless streams with the owner's id do not keep the hold: another page gets the axis.
    EXPECT_TRUE(eventually(
        [&] { return serve_->post("/api/move?axis=0&position=200&page=other").status == 200; },
        12000));
    going = false;
    keeper.join();
}

TEST(ServeListen, ASecondServerOnTheSamePortFailsWithAddressInUse) {
    use_private_namespace();
    ServeProcess first({"--sim", "1"});
    ASSERT_TRUE(first.started());
    ProgramRun second = run_program(
        VELKCTL, {"--sim", "1", "serve", "--listen", "127.0.0.1:" + std::to_string(first.port())},
        30000);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(first.post("/api/stop").status, 200);
    EXPECT_EQ(first.end(), 0);
}

}  // namespace
}  // namespace velk::test
