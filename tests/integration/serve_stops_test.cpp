// A stop always stops, whatever else the server is asked meanwhile: a jog and a stop that race
// each other while other clients load the line, stops among a flood of requests without the
// token on a slow line, a move whose client gave up, and velkctl ended by a signal mid-jog.
// Every verdict is the drives' own state, read back after the fact.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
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

// Clients that keep the line busy until stopped: table reads and fresh status with the token,
// and status reads without it.
class LineLoad {
public:
    LineLoad(const ServeProcess& serve, int table_readers, int tokenless_readers) {
        for (int i = 0; i < table_readers; ++i)
            threads_.emplace_back([&serve, this, i] {
                std::string path = i % 2 ? "/api/params?axis=3&addr=0-15" : "/api/status";
                while (going_) serve.request("GET", path, serve.token(), 3000);
            });
        for (int i = 0; i < tokenless_readers; ++i)
            threads_.emplace_back([&serve, this] {
                while (going_) serve.request("GET", "/api/status", "", 3000);
            });
    }
    ~LineLoad() {
        going_ = false;
        for (std::thread& t : threads_) t.join();
    }

private:
    std::atomic<bool> going_{true};
    std::vector<std::thread> threads_;
};

// A jog and a stop of the same axis sent at once, many times over, with readers loading the
// line: the stop may reach the line between the jog's steps. No jog may outlive its stop.
TEST(ServeStops, AJogThatRacesAStopNeverRunsOn) {
    use_private_namespace();
    ServeProcess serve({"--sim", "4"});
    ASSERT_TRUE(serve.started());
    int runaways = 0;
    int rounds = 0;
    {
        LineLoad load(serve, 2, 4);
        std::vector<std::thread> racers;
        std::atomic<int> runaway_count{0};
        std::atomic<int> round_count{0};
        for (int axis = 0; axis < 3; ++axis)
            racers.emplace_back([&, axis] {
                std::mt19937 random(static_cast<unsigned>(axis + 1));
                std::string page = "racer" + std::to_string(axis);
                for (int round = 0; round < 12; ++round) {
                    std::thread jog([&] {
                        serve.post("/api/jog?axis=" + std::to_string(axis) +
                                   "&speed=4000&page=" + page);
                    });
                    std::this_thread::sleep_for(milliseconds(random() % 6));
                    // STOP ALL now and then, a stop of the axis otherwise.
                    serve.post(round % 4 == 0 ? "/api/stop"
                                              : "/api/stop?axis=" + std::to_string(axis));
                    jog.join();
                    // No keep-alive follows: a jog still covered stops within the dead-man's
                    // 300 ms. One that runs on after that has escaped its stop.
                    std::this_thread::sleep_for(milliseconds(700));
                    ++round_count;
                    if (!serve.standing(axis)) {
                        ++runaway_count;
                        serve.post("/api/stop?axis=" + std::to_string(axis));
                    }
                }
            });
        for (std::thread& t : racers) t.join();
        runaways = runaway_count;
        rounds = round_count;
    }
    std::printf("jog/stop races: %d runaways in %d rounds\n", runaways, rounds);
    EXPECT_EQ(runaways, 0) << "of " << rounds << " rounds";
    for (int axis = 0; axis < 4; ++axis) EXPECT_TRUE(serve.standing(axis)) << axis;
    EXPECT_EQ(serve.end(), 0);
}

// The times at which the library sent a stop ("d") to the axis, from its trace (microseconds
// on the monotonic clock, the clock of std::chrono::steady_clock).
std::vector<int64_t> stop_frames(const std::string& trace, int axis) {
    std::vector<int64_t> times;
    std::ifstream in(trace);
    std::string line;
    std::string wanted = " tx axis=" + std::to_string(axis) + " ";
    std::string frame = "<STX>" + std::string(1, "0123456789ABCDEF"[axis]) + "d";
    while (std::getline(in, line)) {
        if (line.find(wanted) == std::string::npos || line.find(frame) == std::string::npos)
            continue;
        times.push_back(std::stoll(line.substr(line.find("t=") + 2)));
    }
    return times;
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// At 9600 baud an exchange takes about 40 ms. Two dozen clients without the token ask for
// the status as fast as they can (a hostile page can do that); their requests never reach
// the line, and each stop goes out at most one exchange after it came. Jogs that get no
// keep-alive stop by the dead-man all the same.
TEST(ServeStops, StopsGoFirstUnderAFloodOfTokenlessReadsOnASlowLine) {
    use_private_namespace();
    TempDir dir;
    SimProcess sim({"--count", "4", "--pacing"});
    ASSERT_TRUE(sim.started());
    std::string trace = dir.path() + "/trace";
    ServeProcess serve({"--port", sim.device(), "--baud", "4", "--axes", "0-3"},
                       {"VELKCOM_TRACE=" + trace});
    ASSERT_TRUE(serve.started());
    int64_t worst_us = 0;
    int late = 0;
    int stops = 0;
    {
        LineLoad flood(serve, 0, 24);
        for (int round = 0; round < 8; ++round) {
            int axis = round % 4;
            HttpAnswer jog =
                serve.post("/api/jog?axis=" + std::to_string(axis) + "&speed=3000&page=p");
            ASSERT_EQ(jog.status, 200) << jog.body;
            std::this_thread::sleep_for(milliseconds(120));
            int64_t asked = now_us();
            HttpAnswer stop = serve.post("/api/stop?axis=" + std::to_string(axis));
            EXPECT_EQ(stop.status, 200) << stop.body;
            ++stops;
            int64_t sent = -1;
            for (int64_t t : stop_frames(trace, axis))
                if (t >= asked) {
                    sent = t;
                    break;
                }
            ASSERT_GE(sent, 0) << "no stop frame after the request";
            worst_us = std::max(worst_us, sent - asked);
            // One exchange in progress, with a generous margin for a loaded machine.
            if (sent - asked > 150000) ++late;
        }
        // A jog that nobody keeps alive stops by itself, flood or not.
        for (int axis = 0; axis < 4; ++axis)
            ASSERT_EQ(
                serve.post("/api/jog?axis=" + std::to_string(axis) + "&speed=-2000&page=p").status,
                200);
        std::this_thread::sleep_for(milliseconds(1500));
        for (int axis = 0; axis < 4; ++axis) EXPECT_TRUE(serve.standing(axis)) << axis;
    }
    std::printf(
        "stops under the flood: %d of %d later than 150 ms; the latest %.1f ms after "
        "its request\n",
        late, stops, static_cast<double>(worst_us) / 1000.0);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(serve.end(), 0);
}

// A move sent while a long table read has the line, whose client gives up before its turn:
// it is never carried out.
TEST(ServeStops, AMoveWhoseClientGaveUpIsNeverCarriedOut) {
    use_private_namespace();
    SimProcess sim({"--count", "4", "--pacing"});
    ASSERT_TRUE(sim.started());
    ServeProcess serve({"--port", sim.device(), "--baud", "4", "--axes", "0-3"});
    ASSERT_TRUE(serve.started());
    int late_motions = 0;
    const int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        std::thread table(
            [&] { serve.request("GET", "/api/params?axis=3&addr=0-31", serve.token(), 10000); });
        std::this_thread::sleep_for(milliseconds(50));
        int target = 1000 * (round + 1);
        int fd = connect_loopback(serve.port());
        ASSERT_GE(fd, 0);
        send_all(fd, "POST /api/move?axis=1&position=" + std::to_string(target) +
                         "&page=late HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velkctl-Token: " +
                         serve.token() + "\r\nContent-Length: 0\r\n\r\n");
        std::this_thread::sleep_for(milliseconds(30));
        close(fd);  // gave up
        table.join();
        std::this_thread::sleep_for(milliseconds(300));
        if (serve.axis(1)["position"].number != 0) {
            ++late_motions;
            serve.post("/api/move?axis=1&position=0&page=late");
            eventually([&] { return serve.axis(1)["position"].number == 0; }, 5000);
        }
    }
    std::printf("moves whose client gave up: %d of %d carried out\n", late_motions, rounds);
    EXPECT_EQ(late_motions, 0);
    EXPECT_EQ(serve.end(), 0);
}

struct SignalCase {
    const char* name;
    int signal_number;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class ServeEndsBySignal : public testing::TestWithParam<SignalCase> {};

// A closed terminal, a dropped SSH connection (SIGHUP) or a request to end (SIGTERM) while a
// page holds jog: velkctl stops the axis before it ends. The drives live in their own process,
// so their state after velkctl is gone is what the test reads.
TEST_P(ServeEndsBySignal, MidJogTheAxisIsStoppedBeforeVelkctlEnds) {
    use_private_namespace();
    SimProcess sim({"--count", "2"});
    ASSERT_TRUE(sim.started());
    ServeProcess serve({"--port", sim.device(), "--axes", "0,1"});
    ASSERT_TRUE(serve.started());
    ASSERT_EQ(serve.post("/api/jog?axis=1&speed=5000&page=held").status, 200);
    std::atomic<bool> holding{true};
    std::thread keepalive([&] {
        while (holding) {
            serve.post("/api/jog?axis=1&speed=5000&keepalive=1&page=held");
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    ASSERT_TRUE(eventually([&] { return serve.axis(1)["run"].boolean; }, 5000));
    std::this_thread::sleep_for(milliseconds(300));
    kill(serve.pid(), GetParam().signal_number);
    EXPECT_EQ(serve.child().wait_exit(15000), 0);
    holding = false;
    keepalive.join();
    // Two looks through a velkctl of the test's own, a while apart.
    auto position = [&] {
        ProgramRun run = run_program(
            VELKCTL, {"--port", sim.device(), "--axes", "0,1", "--json", "status", "1"}, 30000);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        JsonValue value;
        std::string error;
        EXPECT_TRUE(JsonReader::parse(run.out, value, error)) << run.out;
        EXPECT_FALSE(value["axes"][0]["run"].boolean);
        return value["axes"][0]["position"].number;
    };
    double first = position();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(position(), first) << "the axis moved on after velkctl ended";
}

const SignalCase kSignals[] = {{"hangup", SIGHUP}, {"terminate", SIGTERM}, {"interrupt", SIGINT}};

INSTANTIATE_TEST_SUITE_P(Signals, ServeEndsBySignal, testing::ValuesIn(kSignals),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.name);
                         });

// The same for velkctl's own jog on the command line.
TEST(JogCommand, EndedBySignalTheAxisIsStoppedAndConfirmed) {
    use_private_namespace();
    SimProcess sim({"--count", "1"});
    ASSERT_TRUE(sim.started());
    for (int signal_number : {SIGHUP, SIGTERM}) {
        ChildProcess jog(VELKCTL, {"--port", sim.device(), "--axes", "0", "jog", "0", "3000"});
        ASSERT_TRUE(jog.started());
        EXPECT_NE(jog.read_line(20000).find("jogging at 3000"), std::string::npos);
        std::this_thread::sleep_for(milliseconds(300));
        kill(jog.pid(), signal_number);
        EXPECT_NE(jog.read_line(10000).find("stopped at"), std::string::npos);
        EXPECT_EQ(jog.wait_exit(10000), 0);
        ProgramRun a = run_program(
            VELKCTL, {"--port", sim.device(), "--axes", "0", "--json", "status", "0"}, 30000);
        std::this_thread::sleep_for(milliseconds(300));
        ProgramRun b = run_program(
            VELKCTL, {"--port", sim.device(), "--axes", "0", "--json", "status", "0"}, 30000);
        EXPECT_EQ(a.out, b.out) << "still moving after signal " << signal_number;
        EXPECT_NE(a.out.find("\"run\":false"), std::string::npos) << a.out;
    }
}

}  // namespace
}  // namespace velk::test
