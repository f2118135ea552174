// velkctl serve as its users meet it: a velkctl process with four simulated drives, its JSON
// endpoints asked over HTTP (cpp-httplib's client), its event stream opened and cut on a
// socket of the test's own. The safety rules are the point: the token, jogs that end with
// their page, STOP ALL, axes held by one page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/json_reader.h"
#include "integration/program_run.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

// A text that does not parse is recorded as a failure but does not end the test; the caller goes
// on with whatever the reader left in the value.
JsonValue parse(const std::string& text) {
    JsonValue value;
    std::string error;
    EXPECT_TRUE(JsonReader::parse(text, value, error)) << error << ": " << text;
    return value;
}

// Gives the member names alone, so two objects compare equal whatever their values or the order of
// their members.
std::set<std::string> keys(const JsonValue& object) {
    std::set<std::string> out;
    for (const auto& member : object.members) out.insert(member.first);
    return out;
}

// An event stream on a plain socket, so that the test can cut it as a closing page does. It
// carries the token in its query, as the page's EventSource does.
class Stream {
public:
    // Failure to connect or send leaves connected_ false and is not reported here. A test has to
    // ask connected() or first_event() before it relies on the stream.
    Stream(int port, const std::string& page, const std::string& token) {
        fd_ = connect_loopback(port);
        if (fd_ < 0) return;
        std::string request = "GET /api/events?page=" + page + "&token=" + token +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        connected_ = send_all(fd_, request);
    }
    ~Stream() { cut(); }
    // True once an event has come.
    bool first_event() {
        // The text is gathered over all reads, because the event's name may be split between two
        // chunks. The end of the stream or a read error gives false at once.
        std::string seen;
        char chunk[4096];
        auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until && seen.find("event: status") == std::string::npos) {
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            seen.append(chunk, static_cast<size_t>(n));
        }
        return seen.find("event: status") != std::string::npos;
    }
    void cut() {
        if (fd_ >= 0) close(fd_);
        // Marks the descriptor as gone, so that the destructor after an explicit cut() does not
        // close a number that may by then belong to another connection.
        fd_ = -1;
    }
    bool connected() const { return connected_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Gives each test a velkctl of its own with four simulated drives, so no position, hold or trace
// carries over from one test to the next. Listening on port 0 lets the system pick a free port,
// which SetUp reads back from the printed URL.
class Serve : public testing::Test {
protected:
    void SetUp() override {
        use_private_namespace();
        server_ = std::make_unique<ChildProcess>(
            VELKCTL, std::vector<std::string>{"--sim", "4", "serve", "--listen", "127.0.0.1:0"});
        ASSERT_TRUE(server_->started());
        for (int i = 0; i < 5 && url_.empty(); ++i) {
            std::string line = server_->read_line(20000);
            if (line.find("http://") != std::string::npos) url_ = line;
        }
        ASSERT_FALSE(url_.empty()) << "velkctl serve printed no URL";
        size_t colon = url_.rfind(':');
        port_ = std::stoi(url_.substr(colon + 1));
        token_ = url_.substr(url_.find("#token=") + 7);
        // The test of wrong tokens changes the character at index 31 and cuts the token to 31
        // characters, so it depends on this length.
        ASSERT_EQ(token_.size(), 32u);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(10, 0);
    }

    // GoogleTest calls this even when SetUp failed fatally, hence the check for a server that was
    // not created or did not start. Exit status 0 after SIGINT is part of what every test here
    // checks.
    void TearDown() override {
        if (!server_ || !server_->started()) return;
        kill(server_->pid(), SIGINT);
        EXPECT_EQ(server_->wait_exit(10000), 0);
    }

    // A wrong status is recorded and the body is still parsed, so a refusal's JSON can be examined
    // by passing the expected code. Without an answer the result is an empty value.
    JsonValue get(const std::string& path, int expect = 200) {
        auto res = client_->Get(path.c_str(), httplib::Headers{{"X-Velkctl-Token", token_}});
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, expect) << path << ": " << res->body;
        return parse(res->body);
    }

    // A POST with the token (or `token` in its place), parameters in the query as the page
    // sends them.
    httplib::Result post_as(const std::string& path, const std::string& token) {
        httplib::Headers headers;
        // An empty token sends no header at all, which is a different case from a header with a
        // wrong value.
        if (!token.empty()) headers.emplace("X-Velkctl-Token", token);
        return client_->Post(path.c_str(), headers, "", "text/plain");
    }

    JsonValue post(const std::string& path, int expect = 200) {
        auto res = post_as(path, token_);
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, expect) << path << ": " << res->body;
        return parse(res->body);
    }

    JsonValue axis(int n) { return get("/api/status?axis=" + std::to_string(n))["axes"][0]; }

    // Not running, and at the same place twice a little apart.
    bool standing(int n) {
        // Both reads must show run false and the same position. A single look could fall between
        // two motions or catch a position that is still changing.
        JsonValue a = axis(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        JsonValue b = axis(n);
        return !a["run"].boolean && !b["run"].boolean &&
               a["position"].number == b["position"].number;
    }

    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<httplib::Client> client_;
    std::string url_;
    std::string token_;
    int port_ = 0;
};

TEST_F(Serve, EndpointsHaveTheShapesOfVelkctlJson) {
    // The command line runs on simulated drives of its own, not on the server's. Values may differ
    // between the two, so the names of the members are what is compared.
    ProgramRun cli = run_program(VELKCTL, {"--sim", "4", "--json", "status"}, 30000);
    ASSERT_EQ(cli.exit_code, 0) << cli.err;
    JsonValue expected = parse(cli.out);
    JsonValue status = get("/api/status");
    ASSERT_EQ(status["axes"].items.size(), 4u);
    EXPECT_EQ(keys(status), keys(expected));
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(keys(status["axes"][i]), keys(expected["axes"][i]));
        EXPECT_EQ(status["axes"][i]["axis"].number, static_cast<double>(i));
    }

    ProgramRun up = run_program(VELKCTL, {"--sim", "4", "--json", "up"}, 30000);
    ASSERT_EQ(up.exit_code, 0) << up.err;
    JsonValue axes = get("/api/axes");
    EXPECT_EQ(keys(axes), keys(parse(up.out)));
    EXPECT_EQ(axes["axes"].items.size(), 4u);

    // The range includes both ends: 0-3 gives four entries. This request comes directly before the
    // one for the trace, so that its read_param is the newest command there.
    JsonValue params = get("/api/params?axis=1&addr=0-3");
    EXPECT_EQ(params["table"].text, "param");
    EXPECT_EQ(params["entries"].items.size(), 4u);
    JsonValue trace = get("/api/trace");
    ASSERT_FALSE(trace["commands"].items.empty());
    EXPECT_EQ(trace["commands"].items.back()["command"].text, "read_param");
    EXPECT_TRUE(trace["commands"].items.back()["sent"].has("hex"));
    // velkctl captures the library's own trace, and the endpoint passes its last lines on.
    ASSERT_TRUE(trace.has("lines"));
    // The claim may stand anywhere among the lines passed on, so all of them are searched.
    bool claimed = false;
    for (const JsonValue& line : trace["lines"].items)
        claimed = claimed || line.text.find(" claim result=ok") != std::string::npos;
    EXPECT_TRUE(claimed);

    JsonValue link = get("/api/link");
    EXPECT_EQ(link["state_text"].text, "ready");
    EXPECT_EQ(link["port_error_text"].text, "none");
}

TEST_F(Serve, ABadListInAQuerySaysWhatIsWrongWithIt) {
    // The bodies are compared as raw JSON text, without parsing. A quote inside a message
    // therefore appears as a backslash and a quote, which the literals spell out. The range 0-40
    // is 41 entries, over the limit of 32.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/status?axis=1,1", "1 is listed twice"},
        {"/api/status?axis=0,", "an empty entry"},
        {"/api/params?axis=0&addr=3-1", "the range \\\"3-1\\\" runs backwards"},
        {"/api/params?axis=0&addr=0-40", "more than 32 entries"},
    };
    for (const auto& [path, why] : cases) {
        auto res = client_->Get(path, httplib::Headers{{"X-Velkctl-Token", token_}});
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 400) << path;
        EXPECT_THAT(res->body, HasSubstr(why)) << path << ": " << res->body;
    }
}

TEST_F(Serve, TheTraceEndpointPassesOnWholeLinesOfALongTrace) {
    // A page streaming fills the trace with the status queries' frames, soon more than the
    // endpoint reads of it.
    Stream page(port_, "tracer", token_);
    ASSERT_TRUE(page.first_event());
    // Some 20 KiB a second at the stream's pace: well past 64 KiB, so that the read starts in
    // the middle of a line.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Five seconds at some 20 KiB each is about 100 KiB, past the 64 KiB that are read. The wait
    // below gives a slower machine up to 30 seconds more to get there.
    size_t count = 0;
    EXPECT_TRUE(eventually(
        [&] {
            JsonValue trace = get("/api/trace");
            count = trace["lines"].items.size();
            // rfind with position 0 matches at the start of the text alone. A line cut in the
            // middle by the 64 KiB limit would lack this prefix and fail here.
            for (const JsonValue& line : trace["lines"].items)
                EXPECT_EQ(line.text.rfind("velkcom t=", 0), 0u) << line.text;
            // The last 200 lines, of the 64 KiB read from the end.
            return count == 200 &&
                   trace["lines"].items.front().text.find(" claim ") == std::string::npos;
        },
        30000))
        << count << " lines";
}

TEST_F(Serve, MoveArrivesAndWrittenParametersReadBack) {
    post("/api/move?axis=2&position=30000&page=p1");
    EXPECT_TRUE(eventually([&] {
        JsonValue a = axis(2);
        return a["position"].number == 30000 && a["in_position"].boolean && !a["run"].boolean;
    }));
    // Sent after the first move has arrived, so the relative move starts from a known place: 30000
    // - 5000 = 25000.
    post("/api/move?axis=2&delta=-5000&page=p1");
    EXPECT_TRUE(eventually([&] { return axis(2)["position"].number == 25000; }));

    // Two entries in one request, one of them negative, show that the list is split properly and
    // the sign survives the way to the drive and back.
    post("/api/params?axis=2&entries=5:1234,6:-7&page=p1");
    JsonValue back = get("/api/params?axis=2&addr=5,6");
    EXPECT_EQ(back["entries"][0]["value"].number, 1234);
    EXPECT_EQ(back["entries"][1]["value"].number, -7);
}

// One POST that must be refused: the status expected, and a piece of the raw body that tells this
// refusal from the others with the same status.
struct BadRequestCase {
    const char* name;
    const char* path;
    int status;
    const char* says;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside the struct. Without
// it a failure would show the struct's bytes.
void PrintTo(const BadRequestCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds the parameter without a second testing::Test base, which TestWithParam
// would bring along with the one from Serve.
class ServeRefuses : public Serve, public testing::WithParamInterface<BadRequestCase> {};

TEST_P(ServeRefuses, ABadRequestWithSaysWhy) {
    const BadRequestCase& c = GetParam();
    auto res = post_as(c.path, token_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_THAT(res->body, HasSubstr(c.says));
}

// Each query breaks one rule. Axis 7 is a valid number but the link has axes 0 to 3, whereas 16 is
// refused as a number. a%20b decodes to a page id with a space, and 0x100000000 is 2^32, one more
// than 32 bits can hold.
const BadRequestCase kBadRequests[] = {
    {"axis_off_the_link", "/api/move?axis=7&position=1&page=p", 400, "not on the link"},
    {"axis_out_of_range", "/api/move?axis=16&position=1&page=p", 400, "bad axis"},
    {"no_page", "/api/move?axis=0&position=1", 400, "missing parameter \\\"page\\\""},
    {"bad_page", "/api/move?axis=0&position=1&page=a%20b", 400, "bad page id"},
    {"position_and_delta", "/api/move?axis=0&position=1&delta=1&page=p", 400, "either"},
    {"position_too_big", "/api/move?axis=0&position=0x100000000&page=p", 400, "bad position"},
    {"bad_entry", "/api/params?axis=0&entries=5=1&page=p", 400, "bad entry"},
    {"twice_an_address", "/api/params?axis=0&entries=5:1,5:2&page=p", 400, "given twice"},
    {"servo_word", "/api/servo?axis=0&on=yes&page=p", 400, "on is 1 or 0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServeRefuses, testing::ValuesIn(kBadRequests),
                         [](const testing::TestParamInfo<BadRequestCase>& info) {
                             // This becomes part of the test's name, so the names in the table
                             // must be unique and free of spaces and dashes.
                             return std::string(info.param.name);
                         });

TEST_F(Serve, ALoopbackServerAnswersOnlyRequestsAddressedToThisMachine) {
    // Another site's name that resolves to 127.0.0.1 must reach nothing, not even a read.
    for (const char* host : {"evil.example", "evil.example:8470", "127.0.0.1.evil.example"}) {
        // A Host given here replaces the one the client would send. The last name begins with the
        // loopback address, so comparing only the beginning would let it through.
        auto res = client_->Get("/api/status", httplib::Headers{{"Host", host}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 403) << host;
    }
    // The server listens on a port the system picked, so accepting 8470 shows that the host's name
    // decides and not the port beside it.
    for (const char* host : {"127.0.0.1", "localhost:8470", "[::1]:8470"}) {
        auto res = client_->Get("/api/axes", httplib::Headers{{"Host", host}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 200) << host;
    }
}

TEST_F(Serve, RequestsThatChangeSomethingAreRefusedWithoutTheToken) {
    std::string wrong = token_;
    // Swaps the last character for one that surely differs: '0' becomes '1', and anything else
    // becomes '0'. With the tokens one character short and one too long, this catches a comparison
    // that looks at a part of the token.
    wrong[31] = wrong[31] == '0' ? '1' : '0';
    const std::string tokens[] = {"", wrong, token_.substr(0, 31), token_ + "0", "x"};
    const char* paths[] = {"/api/move?axis=0&position=5000&page=p",
                           "/api/jog?axis=0&speed=100&page=p",
                           "/api/servo?axis=0&on=0&page=p",
                           "/api/stop",
                           "/api/home?axis=0&page=p",
                           "/api/params?axis=0&entries=5:1&page=p",
                           "/api/release?page=p"};
    for (const std::string& token : tokens) {
        for (const char* path : paths) {
            auto res = post_as(path, token);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 403) << path << " with token \"" << token << "\"";
        }
    }
    // Reading a table opens it on the drive: that needs the token too.
    for (const char* path : {"/api/params?axis=0&addr=5", "/api/points?axis=0&point=1&addr=0"}) {
        auto res = client_->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 403) << path;
    }
    // Nothing went on the line for them: the drive did not move, no command was traced.
    EXPECT_TRUE(get("/api/trace")["commands"].items.empty());
    // The refused requests included a move to 5000 and a servo off, so position 0 and a servo
    // still on show that neither took effect.
    JsonValue a = axis(0);
    EXPECT_EQ(a["position"].number, 0);
    EXPECT_TRUE(a["servo"].boolean);
}

// The keep-alives go on after the cut, so the dead-man has no reason to stop the axis. If it
// stops, the end of the page's stream did it.
TEST_F(Serve, JogStopsWhenItsStreamIsCutThoughKeepAlivesGoOn) {
    Stream stream(port_, "jogger", token_);
    ASSERT_TRUE(stream.connected());
    ASSERT_TRUE(stream.first_event());
    post("/api/jog?axis=1&speed=3000&page=jogger");
    std::atomic<bool> going{true};
    std::atomic<int> refused{0};
    std::thread keepalive([&] {
        // A client of its own, because requests on one httplib client wait for each other, and the
        // main thread's status reads could then hold up the keep-alives.
        httplib::Client c("127.0.0.1", port_);
        httplib::Headers headers{{"X-Velkctl-Token", token_}};
        while (going) {
            auto res = c.Post("/api/jog?axis=1&speed=3000&keepalive=1&page=jogger", headers, "",
                              "text/plain");
            // A 409 after the cut proves that keep-alives still reach the server and are turned
            // down. Without this count, a standing axis could just mean that none arrived.
            if (res && res->status == 409) ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // From here to the join the checks are EXPECT, not ASSERT: returning early would destroy a
    // thread that can still be joined, and that ends the whole test program.
    EXPECT_TRUE(eventually([&] { return axis(1)["run"].boolean; }));
    // Longer than the dead-man's 300 ms, so a jog still running after it is being held by the
    // keep-alives and not by its first request.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(axis(1)["run"].boolean) << "kept alive, the jog goes on";
    stream.cut();
    EXPECT_TRUE(eventually([&] { return standing(1); }, 5000));
    // The keep-alives that came after do not start it again.
    EXPECT_TRUE(eventually([&] { return refused > 0; }, 5000));
    EXPECT_TRUE(standing(1));
    going = false;
    keepalive.join();
}

TEST_F(Serve, JogStopsWhenNoKeepAliveComes) {
    // This page opens no stream and sends no keep-alive, so the dead-man alone can end the jog.
    post("/api/jog?axis=3&speed=-3000&page=quiet");
    // One look while it runs may miss it on a busy machine; the stop is what counts.
    eventually([&] { return axis(3)["run"].boolean; }, 2000);
    EXPECT_TRUE(eventually([&] { return standing(3); }, 5000));
    // The drive starts at 0 and the speed is negative, so a position below 0 proves the motion
    // even if the look above missed it.
    EXPECT_LT(axis(3)["position"].number, 0) << "it ran before it was stopped";
}

TEST_F(Serve, StopAllStopsEveryMovingAxis) {
    Stream stream(port_, "mover", token_);
    ASSERT_TRUE(stream.first_event());
    // The targets are far enough away that the moves are still under way when the stop comes. Axes
    // move both ways, and absolute moves, a relative one and a jog are mixed, so the stop meets
    // each kind of motion.
    post("/api/move?axis=0&position=2000000&page=mover");
    post("/api/move?axis=1&position=-2000000&page=mover");
    post("/api/jog?axis=2&speed=5000&page=mover");
    post("/api/move?axis=3&delta=2000000&page=mover");
    EXPECT_TRUE(eventually([&] {
        // One answer covers all four axes, so they are seen running together and not one after
        // another.
        JsonValue s = get("/api/status");
        for (size_t i = 0; i < 4; ++i)
            if (!s["axes"][i]["run"].boolean) return false;
        return true;
    }));
    // With no axis named, the stop is for all of them, and the answer must list all four. It names
    // no page either, since a stop does not depend on who holds an axis.
    JsonValue stopped = post("/api/stop");
    EXPECT_TRUE(stopped["ok"].boolean);
    ASSERT_EQ(stopped["axes"].items.size(), 4u);
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(eventually([&] { return standing(n); }, 5000)) << n;
}

TEST_F(Serve, AnAxisHeldByOnePageDoesNotMoveForAnother) {
    // The open stream is what keeps page-a present, and its move below makes it the holder of axis
    // 0.
    Stream a(port_, "page-a", token_);
    ASSERT_TRUE(a.first_event());
    post("/api/move?axis=0&position=1000&page=page-a");
    JsonValue refused = post("/api/move?axis=0&position=9000&page=page-b", 409);
    EXPECT_THAT(refused["error"].text, HasSubstr("held by another page"));
    post("/api/jog?axis=0&speed=100&page=page-b", 409);
    post("/api/servo?axis=0&on=0&page=page-b", 409);
    // Other axes are free, and a stop is never refused.
    post("/api/move?axis=1&position=10&page=page-b");
    post("/api/stop?axis=0");
    // Once page A is gone the axis is free.
    a.cut();
    EXPECT_TRUE(eventually(
        [&] {
            // Uses post_as because a 409 is expected until the server notices that page A's stream
            // is gone; post() would record each such answer as a failure.
            return post_as("/api/move?axis=0&position=2000&page=page-b", token_)->status == 200;
        },
        5000));
    EXPECT_TRUE(eventually([&] { return axis(0)["position"].number == 2000; }));
}

TEST_F(Serve, PagesBeyondTheLimitAreRefusedAndAStopStillGetsThrough) {
    // Held by pointer, since copying a Stream when the vector grows would leave two objects
    // closing the same descriptor.
    std::vector<std::unique_ptr<Stream>> pages;
    for (int i = 0; i < 8; ++i) {
        pages.push_back(std::make_unique<Stream>(port_, "page" + std::to_string(i), token_));
        // Waiting for the first event makes sure the server has taken this page in before the next
        // one comes, so the ninth request below really finds eight open.
        ASSERT_TRUE(pages.back()->first_event()) << i;
    }
    // Asked through the ordinary client because a refusal is a complete answer that Get can
    // return, while an accepted stream would stay open.
    auto res = client_->Get(("/api/events?page=one-too-many&token=" + token_).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_THAT(res->body, HasSubstr("pages open"));
    EXPECT_TRUE(post("/api/stop")["ok"].boolean);
    // Destroying the last Stream cuts its connection and frees one place. The server may take a
    // moment to notice, so the new page is tried repeatedly, each time on a fresh connection.
    pages.pop_back();
    EXPECT_TRUE(eventually(
        [&] {
            Stream again(port_, "late", token_);
            return again.first_event();
        },
        5000));
}

// Does not use the Serve fixture, because velkctl must refuse these options and end by itself.
// Both cases exit with 2 and explain themselves on stderr; the second address is a port without a
// host.
TEST(ServeOptions, AnAddressBeyondLoopbackNeedsAllowRemote) {
    use_private_namespace();
    ProgramRun run = run_program(VELKCTL, {"--sim", "1", "serve", "--listen", "0.0.0.0:0"}, 30000);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.err, HasSubstr("--allow-remote"));
    ProgramRun bad = run_program(VELKCTL, {"--sim", "1", "serve", "--listen", "8470"}, 30000);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_THAT(bad.err, HasSubstr("bad --listen"));
}

}  // namespace
}  // namespace velk::test
