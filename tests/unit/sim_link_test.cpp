// The simulator's line: the pty, framing and resynchronisation, the frame log, the rate the
// initialisation selects, pacing and line loss.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim_port.h"

namespace velk::simtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Joins byte strings in the order given, to build a single write out of noise and frames.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(SimLink, PathIsAStableLinkToARawPty) {
    SimBus sim;
    ASSERT_TRUE(sim.port && sim.port->is_open());
    // readlink does not end its text with a zero. The array starts out zeroed and the call gets
    // one byte less than its size, so target is a proper string whatever the length.
    char target[256] = {};
    ASSERT_GT(readlink(sim.bus.path().c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.bus.device(), target);
    // rfind with position 0 looks at the start of the text alone, so this is a test for the
    // prefix.
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u);

    termios settings{};
    ASSERT_EQ(tcgetattr(sim.port->fd(), &settings), 0);
    EXPECT_EQ(settings.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(cfgetospeed(&settings), B9600);

    // Without echo a request to a drive that is not there brings nothing back.
    ASSERT_TRUE(sim.port->send(request(5, "n0000000000")));
    EXPECT_TRUE(sim.port->receive(1, 100).empty());
}

TEST(SimLink, AnswersPresentDrivesOnly) {
    SimBus sim(0x8005);  // axes 0, 2 and 15
    // Absent axes get a short wait of 60 ms, since each of the 13 silent ones costs its full
    // timeout.
    for (int axis = 0; axis < 16; ++axis) {
        Answer answer =
            sim.port->ask(axis, "n0000000000", axis == 0 || axis == 2 || axis == 15 ? 1000 : 60);
        bool present = axis == 0 || axis == 2 || axis == 15;
        EXPECT_EQ(answer.valid, present) << "axis " << axis;
        if (present) {
            EXPECT_EQ(answer.axis, axis);
            EXPECT_EQ(answer.data.front(), '0');
            EXPECT_EQ(answer.data.back(), '0');
            EXPECT_FALSE(answer.error());
        }
    }
}

TEST(SimLink, AnswerFrameCarriesUpperCaseDigitsAndItsChecksum) {
    // Bit 10 of the mask is axis 10, which the frame writes as the single hex digit A. This and
    // the status word make sure that there are letters whose case can be checked.
    SimBus sim(0x0400);
    sim.bus.set_status(10, 0x00ABCDEFu);
    Bytes bytes = sim.port->exchange(10, "n0000000000");
    ASSERT_EQ(bytes.size(), 16u);
    // Bytes 1 to 12 are the U, the axis digit and the ten data characters, the same range that the
    // checksum covers.
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 13), "UA000ABCDEF0");
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", checksum_of(bytes));
    EXPECT_EQ(bytes[13], digits[0]);
    EXPECT_EQ(bytes[14], digits[1]);
    EXPECT_EQ(bytes[15], 0x03);
}

TEST(SimLink, LogsEveryFrameWithItsDecoding) {
    SimBus sim;
    Bytes bad = request(0, "n0000000000");
    // Swaps the first checksum digit for another hex digit, so the frame keeps its shape and fails
    // on the sum alone.
    bad[13] = bad[13] == '0' ? '1' : '0';
    ASSERT_TRUE(sim.port->send(request(0, "T4000000090")));
    ASSERT_TRUE(sim.port->send(bad));
    ASSERT_TRUE(sim.port->send(enq_frame()));
    ASSERT_TRUE(sim.port->send(request(3, "n0000000000")));
    // The bus works through the line on its own time, so the log is read after all four frames are
    // in.
    ASSERT_TRUE(sim.bus.wait_for_frames(4, 2000));

    auto frames = sim.bus.frames();
    ASSERT_EQ(frames.size(), 4u);
    const uint8_t expected[16] = {0x02, 0x30, 0x54, 0x34, 0x30, 0x30, 0x30, 0x30,
                                  0x30, 0x30, 0x30, 0x39, 0x30, 0x38, 0x46, 0x03};
    // Spells out the whole request on the wire: STX, axis, eleven command characters, checksum 8F
    // and ETX.
    EXPECT_TRUE(std::equal(frames[0].bytes.begin(), frames[0].bytes.end(), expected));
    EXPECT_EQ(frames[0].axis, 0);
    EXPECT_EQ(frames[0].command, "T4000000090");
    EXPECT_TRUE(frames[0].checksum_ok);
    EXPECT_FALSE(frames[0].enq);
    EXPECT_FALSE(frames[1].checksum_ok);
    EXPECT_TRUE(frames[2].enq);
    // An ENQ is addressed to no drive, so its axis is -1.
    EXPECT_EQ(frames[2].axis, -1);
    EXPECT_EQ(frames[3].axis, 3);
    EXPECT_LE(frames[0].at, frames[3].at);

    // The command list leaves out the ENQ but keeps the request with the wrong checksum and the
    // one to absent axis 3. It shows what was heard, not what was carried out.
    EXPECT_EQ(sim.bus.commands(),
              (std::vector<std::string>{"T4000000090", "n0000000000", "n0000000000"}));
    EXPECT_EQ(sim.bus.commands(3), std::vector<std::string>{"n0000000000"});

    // Only the good request to the present drive was answered.
    Answer answer = parse_answer(sim.port->receive(16, 1000));
    EXPECT_TRUE(answer.valid);
    EXPECT_EQ(answer.value(), 9);
    EXPECT_TRUE(sim.port->receive(1, 100).empty());

    sim.bus.clear_frames();
    EXPECT_EQ(sim.bus.frame_count(), 0u);
    EXPECT_TRUE(sim.bus.frames().empty());
}

TEST(SimLink, CorruptRequestsAreNotAnswered) {
    struct Case {
        const char* name;
        size_t index;
        uint8_t byte;
    };
    // Each case overwrites one byte of a good request and leaves the checksum as it was, so a
    // changed axis or payload no longer matches it.
    const Case cases[] = {
        {"checksum", 14, 'X'},
        {"no ETX", 15, 'X'},
        {"axis not hex", 1, 'G'},
        {"payload changed", 5, 'Z'},
    };
    SimBus sim;
    for (const Case& c : cases) {
        Bytes frame = request(0, "n0000000000");
        frame[c.index] = c.byte;
        ASSERT_TRUE(sim.port->send(frame));
        EXPECT_TRUE(sim.port->receive(1, 80).empty()) << c.name;
    }
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);
}

// Noise and broken frames around a good request must neither wedge the parser nor make it
// answer twice.
TEST(SimLink, ResynchronisesOnTheNextStx) {
    struct Case {
        const char* name;
        Bytes first;
        bool pause;  // long enough for the partial frame to be dropped
        Bytes second;
    };
    Bytes good = request(0, "n0000000000");
    // Nine bytes are the STX, the axis and seven of the eleven command characters, so the frame
    // breaks off inside its command.
    Bytes half(good.begin(), good.begin() + 9);
    // What happens to a partial frame depends on the pause. Without one, the rest completes it or
    // a new STX starts over; after one, the partial frame is dropped and its late rest counts as
    // noise. In each case exactly one good request is left to answer.
    const Case cases[] = {
        {"noise before", Bytes{0xFF, 0x00, 'U', 0x03, 0x05}, false, good},
        {"short frame then a frame", half, false, good},
        {"short frame, pause, noise, frame", half, true, concat({Bytes{'1', '2', '3'}, good})},
        {"short frame, pause, its rest", half, true,
         concat({Bytes(good.begin() + 9, good.end()), good})},
        {"frame split across writes", Bytes(good.begin(), good.begin() + 7), false,
         Bytes(good.begin() + 7, good.end())},
        {"noise after", good, false, Bytes{0x00, 0x7F, 'A'}},
    };
    SimBus sim;
    // Long enough that a test thread held up between two writes does not split a frame.
    sim.bus.set_partial_timeout(100);
    for (const Case& c : cases) {
        sim.bus.clear_frames();
        ASSERT_TRUE(sim.port->send(c.first));
        // The pause of 250 ms is well above the partial timeout of 100, so the half frame has
        // surely been dropped before the next write.
        if (c.pause) std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(sim.port->send(c.second));
        Answer answer = parse_answer(sim.port->receive(16, 1000));
        EXPECT_TRUE(answer.valid) << c.name;
        // A second answer would mean that the parser had taken the same request twice or made a
        // request out of the noise.
        EXPECT_TRUE(sim.port->receive(1, 60).empty()) << c.name;
        EXPECT_EQ(sim.bus.commands(), std::vector<std::string>{"n0000000000"}) << c.name;
    }
    EXPECT_GT(sim.bus.noise_bytes(), 0u);
}

TEST(SimLink, InitialisationSelectsTheRateWrittenAtAddress9) {
    struct Case {
        int code;
        int baud;
    };
    // The last entry, code 7, selects no rate of its own: the code is kept as written, but the bus
    // runs at 9600.
    const Case cases[] = {{4, 9600},   {5, 19200},   {6, 38400}, {17, 14400},
                          {19, 57600}, {20, 115200}, {7, 9600}};
    SimBus sim(0x0003);
    for (const Case& c : cases) {
        sim.bus.clear_frames();
        sim.bring_up(0, c.code);
        // The rate is decided by the last frames of the sequence, so the checks wait until all
        // eight are logged.
        ASSERT_TRUE(sim.bus.wait_for_frames(8, 2000));
        EXPECT_EQ(sim.bus.current_baud_code(), c.code);
        EXPECT_EQ(sim.bus.current_baud(), c.baud);
        EXPECT_EQ(sim.bus.memory_word(0, 9), c.code);
        // The next opening command brings the bus back to 9600.
        sim.port->ask(1, "ptrw0300000");
        EXPECT_EQ(sim.bus.current_baud_code(), 4);
    }
}

TEST(SimLink, RateChangesOnlyAtTheThirdEnq) {
    SimBus sim;
    sim.port->ask(0, "ptrw0300000");
    sim.port->ask(0, "T4000000090");
    // Writes 0x14, which is 20, to address 9. The write alone changes nothing on the line: the
    // code stays 4 through the first two ENQs and becomes 20 at the third.
    sim.port->ask(0, "W4000000140");
    for (int i = 1; i <= 3; ++i) {
        sim.port->send(enq_frame());
        // The three requests above are already in the log, so ENQ number i is frame 3 + i.
        ASSERT_TRUE(sim.bus.wait_for_frames(static_cast<size_t>(3 + i), 2000));
        EXPECT_EQ(sim.bus.current_baud_code(), i < 3 ? 4 : 20) << "after ENQ " << i;
    }
}

TEST(SimLink, PacingTakesTheWireTimeOfRequestAndAnswer) {
    SimBus sim;
    sim.bus.set_pacing(true);
    auto sent = Clock::now();
    Bytes bytes = sim.port->exchange(0, "n0000000000", 2000);
    auto took = Clock::now() - sent;
    EXPECT_TRUE(parse_answer(bytes).valid);
    // 32 bytes of 10 bits at 9600 baud: 33.3 ms.
    EXPECT_GE(took, 32ms);
    EXPECT_LT(took, 2s);

    sim.bus.set_pacing(false);
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);
}

TEST(SimLink, PacedAnswerTricklesInByBytes) {
    SimBus sim;
    sim.bus.set_pacing(true);
    // Right after the first byte the rest is still on its way (15 ms at 9600 baud). A busy
    // machine may wake the reader late, so one split answer out of a few attempts suffices.
    bool split = false;
    for (int attempt = 0; attempt < 5 && !split; ++attempt) {
        ASSERT_TRUE(sim.port->send(request(0, "n0000000000")));
        Bytes answer = sim.port->receive(1, 2000);
        ASSERT_EQ(answer.size(), 1u);
        // A timeout of 0 takes just what has already arrived. Fewer than 15 bytes means that the
        // answer was caught while still coming in.
        Bytes at_once = sim.port->receive(15, 0);
        split = at_once.size() < 15;
        // The rest is read even when the split was seen, so the answer can be checked as a whole
        // and nothing is left for the next attempt.
        Bytes rest = sim.port->receive(15 - at_once.size(), 2000);
        answer.insert(answer.end(), at_once.begin(), at_once.end());
        answer.insert(answer.end(), rest.begin(), rest.end());
        EXPECT_TRUE(parse_answer(answer).valid);
    }
    EXPECT_TRUE(split);
}

TEST(SimLink, AnswerDelayHoldsTheAnswerBack) {
    SimBus sim;
    sim.bus.set_answer_delay(0, 150);
    auto sent = Clock::now();
    EXPECT_TRUE(sim.port->ask(0, "n0000000000", 3000).valid);
    EXPECT_GE(Clock::now() - sent, 145ms);
    // Axis -1 sets the delay for all drives, which also removes the one given to drive 0.
    sim.bus.set_answer_delay(-1, 0);
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);
}

TEST(SimLink, ClosingThePortSideLeavesTheBusServing) {
    SimBus sim;
    // Closes the port before opening a new one, so for a moment the pty has nobody on the port
    // side. The bus must come through that and serve the next port.
    sim.port.reset();
    sim.port.emplace(sim.bus.path());
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);
}

TEST(SimLink, UnplugBreaksThePortAndReplugBringsANewOne) {
    SimBus sim;
    ASSERT_TRUE(sim.port->ask(0, "n0000000000").valid);
    sim.bus.unplug();
    EXPECT_FALSE(sim.bus.plugged());
    // Unplugging takes away the device and the link, while the bus itself keeps running and can be
    // plugged in again.
    EXPECT_TRUE(sim.bus.running());
    EXPECT_TRUE(sim.bus.device().empty());
    struct stat info {};
    // lstat looks at the link itself. stat would follow it and also fail on a link left pointing
    // at nothing, which would hide a link that was not removed.
    EXPECT_NE(lstat(sim.bus.path().c_str(), &info), 0);

    // The port side sees the hang-up: writes fail with EIO, reads find the end.
    uint8_t byte = 0;
    // Cleared first, so that the EIO checked below must come from this write.
    errno = 0;
    EXPECT_LT(write(sim.port->fd(), &byte, 1), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_LE(read(sim.port->fd(), &byte, 1), 0);

    ASSERT_TRUE(sim.bus.replug());
    EXPECT_TRUE(sim.bus.plugged());
    // The old descriptor belongs to the terminal that was hung up, so the port has to be opened
    // again through the path, which now leads to the new one.
    sim.port.emplace(sim.bus.path());
    ASSERT_TRUE(sim.port->is_open());
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);
}

TEST(SimLink, CheckedLineSpeedIgnoresRequestsAtTheWrongRate) {
    SimBus sim;
    sim.bus.set_check_line_speed(true);
    EXPECT_EQ(sim.bus.line_speed(), 9600);
    // Moves the bus to code 20, which is 115200 baud, while the port's own settings stay at 9600.
    // That mismatch is what the next part relies on.
    sim.bring_up(0, 20);
    ASSERT_TRUE(sim.bus.wait_for_frames(8, 2000));
    ASSERT_EQ(sim.bus.current_baud_code(), 20);

    // The port still runs at 9600: the drive cannot make the request out.
    sim.bus.clear_frames();
    EXPECT_FALSE(sim.port->ask(0, "n0000000000", 100).valid);
    auto frames = sim.bus.frames();
    ASSERT_EQ(frames.size(), 1u);
    // The request is dropped without an answer but still logged, with rate_ok false, so a test can
    // tell a wrong rate from a request that was not sent.
    EXPECT_FALSE(frames[0].rate_ok);

    termios settings{};
    ASSERT_EQ(tcgetattr(sim.port->fd(), &settings), 0);
    cfsetospeed(&settings, B115200);
    cfsetispeed(&settings, B115200);
    ASSERT_EQ(tcsetattr(sim.port->fd(), TCSANOW, &settings), 0);
    // The bus reads the new speed from the terminal settings made on the port side, so changing
    // them is all it takes to be heard again.
    EXPECT_EQ(sim.bus.line_speed(), 115200);
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);

    // "ptrw" is heard whatever the rate, and brings the bus back to 9600.
    EXPECT_TRUE(sim.port->ask(0, "ptrw0300000").valid);
    EXPECT_EQ(sim.bus.current_baud_code(), 4);
}

TEST(SimLink, StartTwiceFailsAndStopRemovesTheLink) {
    velk::sim::Bus bus;
    EXPECT_FALSE(bus.running());
    ASSERT_TRUE(bus.start());
    EXPECT_TRUE(bus.running());
    EXPECT_TRUE(bus.plugged());
    EXPECT_FALSE(bus.start());
    // Taken before the stop, so that the place of the link can be checked after it is gone.
    std::string path = bus.path();
    bus.stop();
    EXPECT_FALSE(bus.running());
    struct stat info {};
    EXPECT_NE(lstat(path.c_str(), &info), 0);
    // A second stop on a bus that no longer runs must do no harm.
    bus.stop();
}

}  // namespace
}  // namespace velk::simtest
