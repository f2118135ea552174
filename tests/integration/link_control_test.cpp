// Bringing the link up and running transactions, through the exported functions against the
// simulated drives: the initialisation on the wire, the state protocol, scanning, failures,
// retries, the drop under reset-on-error, stopping and restarting, swapping axes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_link.h"
#include "support/test_env.h"
#include "velkcom.h"
#include "velksim/bus.h"

using namespace velk::test;
using velk::sim::Bus;
using velk::sim::Fault;
using Clock = std::chrono::steady_clock;

namespace {

// The five requests one axis must hear, each with the axis number in front. The digits after T4
// and W4 are hexadecimal with a closing 0: T4 00000009 0 sets the pointer to word 9 and the
// following W4 writes the baud code there, then T4 0000000C 0 and its W4 put 3 into word 12.
// baud_digits must be eight hex digits, so code 20 is passed as 00000014.
std::vector<std::string> init_sequence(int axis, const std::string& baud_digits) {
    std::string a = std::to_string(axis) + " ";
    return {a + "ptrw0300000", a + "T4000000090", a + "W4" + baud_digits + "0", a + "T40000000C0",
            a + "W4000000030"};
}

// True while nobody holds the port: the library has put it back and closed it.
bool port_free(const std::string& path) {
    // A path that cannot be opened also counts as not free, so true means that the port exists and
    // both steps succeeded.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    // An flock belongs to the open file description, so a lock the library holds conflicts with
    // this one although both are in the same process. LOCK_NB turns that conflict into an
    // immediate failure instead of a wait, and the close below gives up a lock gained here.
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// The fixture leaves starting the bus to each test, because the tests need different drive masks
// and one needs no drive at all. Bit n of the mask stands for axis n.
class Link : public ::testing::Test {
protected:
    void SetUp() override { fresh_channel(); }
    // TearDown runs before the members are destroyed, so the link is closed while the simulated
    // port still exists.
    void TearDown() override { close_velk(); }

    // Sends one value command to axis through the raw form; its result.
    int32_t read_word(int axis, int32_t address, int32_t* value) {
        // The error output is required by the call but dropped here; callers judge by the result
        // and the value.
        int32_t error = -1;
        char text[12];
        // R4, eight hex digits and the closing 0 make 11 characters, which with the terminator
        // fill the 12 bytes exactly. Address 0x40 becomes R4000000400.
        snprintf(text, sizeof text, "R4%08X0", static_cast<uint32_t>(address));
        return cmd_unform(axis, 0, text, value, &error);
    }

    Bus bus;
};

}  // namespace

TEST_F(Link, InitialisationSendsFiveFramesPerListedAxisThenThreeEnqFramesAndGetsReady) {
    ASSERT_TRUE(bus.start(0b101));
    auto list = axis_list({0, 2});
    std::vector<int32_t> states;
    // Sampled before and after each init call, and stored only when it differs from the last
    // entry, so the vector ends up as the order of states rather than a count of samples.
    auto record_state = [&] {
        int32_t state = get_velk_state();
        // The thread may still be on its way to its main loop when the first call binds.
        if (state == LINK_IDLE && states.empty()) return;
        if (states.empty() || states.back() != state) states.push_back(state);
    };
    int32_t ready = 0;
    auto deadline = Clock::now() + std::chrono::seconds(8);
    // The same call hands the configuration over, polls, and finally answers 1. The pause is kept
    // short because the initialising state is recorded only if a sample falls inside it.
    while (!ready && Clock::now() < deadline) {
        record_state();
        ready = init_velk_config(bus.path().c_str(), 20, 2, 0, 0, list.data());
        record_state();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(ready, 1);
    // The first call binds and hands over at once, so the waiting state shows only when the
    // thread was still starting.
    if (!states.empty() && states.front() == LINK_WAIT_INIT) states.erase(states.begin());
    EXPECT_EQ(states, (std::vector<int32_t>{LINK_INITIALIZING, LINK_READY}));

    std::vector<std::string> expected = init_sequence(0, "00000014");
    // Axis 2 follows only after axis 0 has had its whole sequence; the two are not interleaved.
    for (const std::string& s : init_sequence(2, "00000014")) expected.push_back(s);
    EXPECT_EQ(requests(bus), expected);
    auto frames = bus.frames();
    // Two axes with five requests each make 10 frames, and the three ENQ frames at indexes 10 to
    // 12 make 13. The comparison above holds ten entries because requests() leaves the ENQ frames
    // out.
    ASSERT_EQ(frames.size(), 13u);
    for (size_t i = 10; i < 13; ++i) EXPECT_TRUE(frames[i].enq) << i;
    EXPECT_EQ(get_current_baud(), 20);
    EXPECT_EQ(bus.line_speed(), 115200);
    EXPECT_EQ(get_sio_error(), 0);
    EXPECT_EQ(list, axis_list({0, 2})) << "the ready link hands the axis table back";
    // Baud code 5 and retry count 0 differ from the running configuration on purpose, so that the
    // baud check below would show if they were taken over.
    EXPECT_EQ(init_velk_config(bus.path().c_str(), 5, 0, 0, 0, list.data()), 1)
        << "a ready link changes nothing and answers 1";
    EXPECT_EQ(get_current_baud(), 20);
}

// The drive writes the word and advances its pointer before its answer is spoilt: the second
// try of an initialisation write puts the pointer back first, so the word lands at 9 or 12 again
// and never at the next address.
TEST_F(Link, AnInitialisationWriteWhoseAnswerWasSpoiltIsWrittenAgainAtItsOwnAddress) {
    for (const std::string pointer_set : {"T4000000090", "T40000000C0"}) {
        SCOPED_TRACE(pointer_set);
        fresh_channel();
        // A bus of its own for each round gives untouched memory, which the default-word checks at
        // the end depend on.
        Bus drives;
        ASSERT_TRUE(drives.start(0b1));
        // The answer after the first such pointer set, the one to its "W4", is spoilt.
        auto spoilt = std::make_shared<std::atomic<bool>>(false);
        drives.set_frame_observer(
            [&drives, pointer_set, spoilt](const velk::sim::ReceivedFrame& f) {
                // exchange returns the old value, so the fault is injected at the first match
                // alone. The repeated pointer set carries the same command and would otherwise
                // spoil the second write as well.
                if (f.command == pointer_set && !spoilt->exchange(true))
                    drives.inject(0, Fault::bad_checksum, 1);
            });
        auto list = axis_list({0});
        ASSERT_EQ(bring_up(drives.path(), list), 1);
        // The observer refers to the local bus and has done its work once the link is up, so it is
        // taken off before the results are read.
        drives.set_frame_observer(nullptr);
        std::vector<std::string> expected = init_sequence(0, "00000014");
        // Points at the W4 that follows the chosen pointer set, which is the request whose answer
        // is spoilt.
        const auto write = std::find(expected.begin(), expected.end(), "0 " + pointer_set) + 1;
        // Five requests become seven: for word 9 the order is T4, W4, T4, W4, then the T4 and W4
        // for word 12. The strings are copied into the argument before the vector grows; the
        // iterator must not be used after this line.
        expected.insert(write + 1, {"0 " + pointer_set, *write});
        std::vector<std::string> sent = requests(drives);
        // Cuts off whatever was sent after the expected part. A sequence that is too short stays
        // short and still fails the comparison.
        sent.resize(std::min(sent.size(), expected.size()));
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(drives.memory_word(0, 9), 20);
        EXPECT_EQ(drives.memory_word(0, 12), 3);
        // The words right after 9 and 12. A write repeated without setting the pointer back would
        // have landed here.
        for (int32_t next : {10, 13}) {
            EXPECT_EQ(drives.memory_word(0, next), Bus::default_word(0, next)) << next;
        }
        close_velk();
    }
}

TEST_F(Link, ABaudCodeOutsideTheTableGoesToTheDrivesWhileThePortRunsAt9600) {
    ASSERT_TRUE(bus.start(0b1));
    auto list = axis_list({0});
    // Code 7 reaches the drive unchanged and is also what get_current_baud reports; the fallback
    // shows in the line speed alone.
    ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().baud(7)), 1);
    EXPECT_EQ(requests(bus), init_sequence(0, "00000007"));
    EXPECT_EQ(get_current_baud(), 7);
    EXPECT_EQ(bus.line_speed(), 9600);
}

TEST_F(Link, AScanFindsTheDrivesThatAnswerAndMarksTheOthersAbsent) {
    ASSERT_TRUE(bus.start(0b100001));
    // A list with no axis marked asks for a scan. The drives found are written back into it as 0,
    // here at entries 0 and 5.
    std::vector<int32_t> list(16, -1);
    ASSERT_EQ(bring_up(bus.path(), list), 1);
    EXPECT_EQ(list, axis_list({0, 5}));
    int16_t axes[16];
    ASSERT_EQ(get_axes(axes), 1);
    for (int axis = 0; axis < 16; ++axis)
        EXPECT_EQ(axes[axis], axis == 0 || axis == 5 ? 0 : -1) << axis;
    // Every axis was asked: the two present ones fully, the silent ones twice for the first step.
    for (int axis = 0; axis < 16; ++axis) EXPECT_FALSE(bus.commands(axis).empty()) << axis;
    EXPECT_EQ(bus.commands(3), (std::vector<std::string>{"ptrw0300000", "ptrw0300000"}));
}

TEST_F(Link, AListedSilentAxisFailsTheInitialisationAndALaterCallRetries) {
    // Drive 1 is present and drive 3 is not, so the initialisation gets through one listed axis
    // before it fails on the next.
    ASSERT_TRUE(bus.start(0b10));
    auto list = axis_list({1, 3});
    // One hand-over only: every call in the failed state would start another initialisation.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    // The loop stops calling as soon as the initialisation is seen running, so the frame count for
    // axis 1 below belongs to a single attempt.
    while (get_velk_state() != LINK_INITIALIZING && Clock::now() < deadline) {
        EXPECT_EQ(init_velk_config(bus.path().c_str(), 20, 2, 0, 0, list.data()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(wait_for_state(LINK_INIT_FAILED));
    EXPECT_TRUE(port_free(bus.path())) << "a failed initialisation closes the port";
    EXPECT_EQ(get_sio_error(), 0) << "a silent drive is no port error";
    EXPECT_EQ(bus.commands(1).size(), 5u) << "axis 1 was initialised before axis 3 failed";

    bus.set_present(3, true);
    // Axis 3 was already asked in the failed attempt; those frames must go before its sequence is
    // compared.
    bus.clear_frames();
    // The baud code changes from 20 to 5 so that the W4 digits tell which call's configuration was
    // used.
    EXPECT_EQ(bring_up(bus.path(), list, LinkSettings().baud(5)), 1);
    EXPECT_EQ(bus.commands(3),
              (std::vector<std::string>{"ptrw0300000", "T4000000090", "W4000000050", "T40000000C0",
                                        "W4000000030"}))
        << "the new call's configuration is used";
}

TEST_F(Link, APortThatCannotBeOpenedFailsWithItsErrorCode) {
    struct Case {
        std::string port;
        int32_t error;
    } cases[] = {
        {"/dev/velkcom-no-such-port", SIO_ERR_PORT_OPEN},
        {"", SIO_ERR_PORT_OPEN},
        {std::string(128, 'x'), SIO_ERR_PORT_OPEN},
        {"/dev/null", SIO_ERR_PORT_STATE},
    };
    for (const Case& c : cases) {
        auto list = axis_list({0});
        EXPECT_EQ(bring_up(c.port, list, {}, 300), 0) << c.port;
        // A call made in the failed state starts another attempt, so one may still be running when
        // bring_up gives up. Its end is awaited before the code is read.
        ASSERT_TRUE(wait_for_state(LINK_INIT_FAILED)) << c.port;
        EXPECT_EQ(get_sio_error(), c.error) << c.port;
    }
}

// get_sio_error tells the cause of the last failed initialisation: a port error's code, or 0
// when it failed for another reason; never a code left from an earlier attempt, also not from
// before close_velk and reopen_velk. A success keeps the last failure's code. One process goes
// through the rows in order, each after the one before it.
TEST_F(Link, ThePortErrorIsTheCauseOfTheLastFailedInitialisation) {
    ASSERT_TRUE(bus.start(0b1));
    const std::string sim = bus.path();
    const std::string missing = "/dev/velkcom-no-such-port";
    // Each row differs from the one before it in state or in error code, and the wait at the end
    // of the loop relies on that: two neighbouring rows with the same outcome would let it end
    // before the second attempt had run. A row after a success has to reopen first, since a ready
    // link ignores a new configuration.
    struct Step {
        const char* what;
        bool reopen_first;
        bool port_held;  // by another open description, with its lock
        std::string port;
        std::vector<int> axes;
        int32_t state;
        int32_t sio_error;
    } steps[] = {
        {"a port that does not exist",
         false,
         false,
         missing,
         {0},
         LINK_INIT_FAILED,
         SIO_ERR_PORT_OPEN},
        {"then a drive that does not answer", false, false, sim, {0, 3}, LINK_INIT_FAILED, 0},
        {"a port held by another user", false, true, sim, {0}, LINK_INIT_FAILED, SIO_ERR_PORT_BUSY},
        {"something that is no serial port",
         false,
         false,
         "/dev/null",
         {0},
         LINK_INIT_FAILED,
         SIO_ERR_PORT_STATE},
        {"then a success, which keeps the failure's code",
         false,
         false,
         sim,
         {0},
         LINK_READY,
         SIO_ERR_PORT_STATE},
        {"after close and reopen, a port that does not exist",
         true,
         false,
         missing,
         {0},
         LINK_INIT_FAILED,
         SIO_ERR_PORT_OPEN},
        {"after close and reopen, a drive that does not answer",
         true,
         false,
         sim,
         {3},
         LINK_INIT_FAILED,
         0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.reopen_first) fresh_channel();
        int holder = -1;
        if (step.port_held) {
            holder = open(sim.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            ASSERT_GE(holder, 0);
            // The lock sits on a separate open description, so the library's own attempt conflicts
            // with it even within one process.
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        std::vector<int32_t> list(16, -1);
        for (int axis : step.axes) list[static_cast<size_t>(axis)] = 0;
        // One hand-over, so that no later attempt runs once the port is free again: the call
        // that finds the link waiting or failed hands the configuration over.
        auto deadline = Clock::now() + std::chrono::seconds(5);
        // Runs at least once and repeats only while the state is still idle, that is, while the
        // thread had not yet taken up the configuration.
        do {
            init_velk_config(step.port.c_str(), 20, 2, 0, 0, list.data());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (get_velk_state() == LINK_IDLE && Clock::now() < deadline);
        // The attempt has ended once both tell its outcome; a code left from before never
        // makes them agree.
        deadline = Clock::now() + std::chrono::seconds(8);
        // The state alone is not enough: the second row starts with LINK_INIT_FAILED left by the
        // first, and only the change of the code from SIO_ERR_PORT_OPEN to 0 shows that its own
        // attempt has ended.
        while ((get_velk_state() != step.state || get_sio_error() != step.sio_error) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(get_velk_state(), step.state);
        EXPECT_EQ(get_sio_error(), step.sio_error);
        // Closing gives up the lock, which a later row needs in order to bring the link up on the
        // same port.
        if (holder >= 0) close(holder);
    }
}

TEST_F(Link, ARetryCountGivesThatManyFurtherAttempts) {
    ASSERT_TRUE(bus.start(0b11));
    struct Case {
        int32_t retries;
        size_t attempts;
    } cases[] = {{0, 1}, {2, 3}, {-1, 0}};
    for (const Case& c : cases) {
        fresh_channel();
        auto list = axis_list({0, 1});
        ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().retries(c.retries)), 1);
        bus.clear_frames();
        // Far more silent answers than attempts, so that no retry can succeed; what remains is
        // cleared after the count.
        bus.inject(1, Fault::silent, 100);
        int32_t value = 0;
        EXPECT_EQ(read_word(1, 0x40, &value), 0) << c.retries;
        // The caller's wait can end before the last attempt is sent, so the bus has to fall quiet
        // before the frames are counted.
        settle(bus, 300);
        EXPECT_EQ(bus.commands(1).size(), c.attempts) << c.retries;
        bus.clear_faults();
        if (c.retries < 0) continue;  // then every transaction fails without a frame
        EXPECT_EQ(read_word(0, 0x40, &value), 1) << "the link stays up without reset-on-error";
        EXPECT_EQ(value, Bus::default_word(0, 0x40));
    }
}

TEST_F(Link, AFailedTransactionUnderResetOnErrorDropsTheLink) {
    ASSERT_TRUE(bus.start(0b1));
    auto list = axis_list({0});
    // With no retries, the single silent answer injected below is enough to fail the transaction.
    // It is then used up, so the link can come back without clearing faults.
    ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().retries(0).reset(1)), 1);
    bus.inject(0, Fault::silent, 1);
    int32_t value = 0;
    EXPECT_EQ(read_word(0, 1, &value), 0);
    // The call returns its failure without waiting for the drop, so the state has to be awaited.
    ASSERT_TRUE(wait_for_state(LINK_WAIT_INIT));
    // The drop replaces the configured code 20; the value reported from here on is 4 until a new
    // bring-up.
    EXPECT_EQ(get_current_baud(), 4);
    EXPECT_TRUE(port_free(bus.path()));
    EXPECT_EQ(read_word(0, 1, &value), 0) << "no command while the link is down";
    ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().retries(0).reset(1)), 1);
    EXPECT_EQ(read_word(0, 1, &value), 1);
}

TEST_F(Link, CloseOnAReadyLinkRestoresThePortAndKeepsTheLastState) {
    ASSERT_TRUE(bus.start(0b1));
    auto list = axis_list({0});
    ASSERT_EQ(bring_up(bus.path(), list), 1);
    ASSERT_EQ(bus.line_speed(), 115200);
    EXPECT_EQ(close_velk(), 1);
    EXPECT_TRUE(port_free(bus.path()));
    EXPECT_EQ(bus.line_speed(), 9600) << "the port gets the rate it had before the open";
    // A closed channel still reports ready, so the state by itself does not tell whether commands
    // can run: the init call and the read below both answer 0 until reopen_velk.
    EXPECT_EQ(get_velk_state(), LINK_READY);
    EXPECT_EQ(init_velk_config(bus.path().c_str(), 20, 2, 0, 0, list.data()), 0);
    int32_t value = 0;
    EXPECT_EQ(read_word(0, 1, &value), 0);
    // Closing a channel that is already closed succeeds as well.
    EXPECT_EQ(close_velk(), 1);

    EXPECT_EQ(reopen_velk(), 1);
    EXPECT_EQ(get_velk_state(), 0) << "not bound until the next init call";
    ASSERT_EQ(bring_up(bus.path(), list), 1);
    EXPECT_EQ(read_word(0, 1, &value), 1);

    EXPECT_EQ(close_velk(), 1);
    EXPECT_EQ(close_velk_brk(), 1) << "with the port closed no break is sent, and it succeeds";
}

TEST_F(Link, CloseWithBreakSendsItOnAnOpenPort) {
    ASSERT_TRUE(bus.start(0b1));
    auto list = axis_list({0});
    ASSERT_EQ(bring_up(bus.path(), list), 1);
    auto start = Clock::now();
    EXPECT_EQ(close_velk_brk(), 1);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200)) << "the break lasts 200 ms";
    EXPECT_TRUE(port_free(bus.path()));
}

TEST_F(Link, SwappingTwoAxesSwapsTheirTableEntriesAndSlots) {
    ASSERT_TRUE(bus.start(0b110));
    std::vector<int32_t> list(16, -1);
    // Two different entries, neither of them -1, mark both axes as listed and make the exchange
    // visible in get_axes.
    list[1] = 5;
    list[2] = 9;
    ASSERT_EQ(bring_up(bus.path(), list), 1);
    bus.set_status(1, 0x06000080);
    bus.set_status(2, 0x00000034);
    uint8_t status[4];
    int32_t error;
    // The two n commands fetch the status words from the drives into the library's slots. The
    // checks after the swap read those slots with get_status and do not ask the drives again.
    ASSERT_EQ(dircmd_form1('n', 1, status, &error), 1);
    ASSERT_EQ(dircmd_form1('n', 2, status, &error), 1);
    // Clears the flag of axis 2 alone, so the two flags differ and can be seen to change places.
    ASSERT_EQ(reset_stwrf(2), 1);

    EXPECT_EQ(exchg_2axes(1, 2), 1);
    int16_t axes[16];
    ASSERT_EQ(get_axes(axes), 1);
    EXPECT_EQ(axes[1], 9);
    EXPECT_EQ(axes[2], 5);
    ASSERT_EQ(get_status(1, status), 1);
    // The bytes come lowest first: 0x00000034, set on drive 2, reads as 34 00 00 00 and now stands
    // under axis 1.
    EXPECT_EQ(std::vector<uint8_t>(status, status + 4), (std::vector<uint8_t>{0x34, 0, 0, 0}));
    EXPECT_EQ(check_stwrf(1), 0);
    ASSERT_EQ(get_status(2, status), 1);
    EXPECT_EQ(std::vector<uint8_t>(status, status + 4), (std::vector<uint8_t>{0x80, 0, 0, 0x06}));
    EXPECT_EQ(check_stwrf(2), 1);

    EXPECT_EQ(exchg_2axes(3, 3), 1) << "an axis with itself changes nothing";
    // Each argument is tried below 0 and above 15, at the nearest value outside the range and at
    // the extreme of the type.
    for (auto [a, b] : {std::pair{-1, 2}, {2, 16}, {INT32_MIN, 0}, {0, INT32_MAX}}) {
        EXPECT_EQ(exchg_2axes(a, b), 0) << a << " " << b;
    }
    ASSERT_EQ(get_axes(axes), 1);
    EXPECT_EQ(axes[1], 9) << "a refused swap changes nothing";
}

TEST_F(Link, TheConfigurationFileBringsTheLinkUp) {
    ASSERT_TRUE(bus.start(0b100010));
    TempDir dir;
    setenv("VELKCOM_CONFIG_DIR", dir.path().c_str(), 1);
    struct Case {
        std::string file;
        std::vector<int> axes;    // drives initialised, in order
        std::string baud_digits;  // the code the drives are told
        int32_t attempts_to_silent;
    } cases[] = {
        {"[SYSTEM]\nPORT=" + bus.path() + "\nBRSL=13\nAXIS=0105\n", {1, 5}, "00000013", 3},
        {"[system]\nport = " + bus.path() + "\naxis=\nNRT=0\n", {1, 5}, "00000014", 1},
        {"; no section\nPORT=" + bus.path() + "\n", {}, "", 0},
    };
    for (const Case& c : cases) {
        fresh_channel();
        dir.write_file("ZINTSIO.INI", c.file);
        bus.clear_frames();
        int32_t ready = 0;
        auto deadline = Clock::now() + std::chrono::seconds(8);
        // Leaving the loop on a failure matters, because another call in that state would start a
        // new initialisation and move the state on before it is checked.
        while (!(ready = init_velk()) && get_velk_state() != LINK_INIT_FAILED &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (c.axes.empty()) {
            EXPECT_EQ(ready, 0);
            EXPECT_EQ(get_velk_state(), LINK_INIT_FAILED) << "the default port COM1 does not exist";
            EXPECT_EQ(get_sio_error(), SIO_ERR_PORT_OPEN);
            EXPECT_EQ(get_current_baud(), 20) << "the default code";
            continue;
        }
        ASSERT_EQ(ready, 1) << c.file;
        for (int axis : c.axes) {
            auto sent = bus.commands(axis);
            ASSERT_GE(sent.size(), 3u) << axis;
            // Index 2 is the baud write, the third of the five initialisation requests; the size
            // check above protects the access.
            EXPECT_EQ(sent[2], "W4" + c.baud_digits + "0") << c.file;
        }
        bus.clear_frames();
        // Ten silent answers exceed the largest attempt count in the table, so the number of
        // frames is set by the retry setting.
        bus.inject(5, Fault::silent, 10);
        int32_t value;
        EXPECT_EQ(read_word(5, 0, &value), 0);
        settle(bus, 300);
        EXPECT_EQ(bus.commands(5).size(), static_cast<size_t>(c.attempts_to_silent)) << c.file;
        bus.clear_faults();
    }
    // The variable belongs to the whole process and would otherwise still name this directory in
    // later tests.
    unsetenv("VELKCOM_CONFIG_DIR");
}

TEST_F(Link, InitSioTakesTheListReadOnlyAndLeavesTheFlagsOff) {
    ASSERT_TRUE(bus.start(0b1));
    std::vector<int32_t> list(16, -1);
    auto deadline = Clock::now() + std::chrono::seconds(8);
    int32_t ready = 0;
    while (!(ready = init_sio_zint(bus.path().c_str(), 20, 2, list.data())) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ready, 1);
    // The scan did find drive 0, but the caller learns of it through get_axes and not through the
    // list.
    EXPECT_EQ(list, std::vector<int32_t>(16, -1)) << "init_sio_zint never writes the list";
    int16_t axes[16];
    get_axes(axes);
    EXPECT_EQ(axes[0], 0);
    EXPECT_EQ(axes[1], -1);
    // The missing list is refused even though the link is ready, where a call with a list would
    // answer 1.
    EXPECT_EQ(init_velk_config(bus.path().c_str(), 20, 2, 0, 0, nullptr), 0) << "no list, no call";
}
