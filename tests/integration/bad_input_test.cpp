// Bad input through the exported functions that the servo operations' own table leaves out: the
// link-control functions and the raw command forms with axes outside the bus and missing or
// short buffers, port names that cannot name a port, baud codes and retry counts outside the
// usual range, and configuration files that are empty, binary, enormous or odd. Each gives its
// defined failure or its documented result, nothing is written outside the caller's buffers
// (the address sanitizer build runs this file too), and nothing crashes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
using std::chrono::milliseconds;

namespace {

constexpr uint16_t kDrives = 0b0011;
constexpr int32_t kBadAxes[] = {-1, 16, INT32_MIN, INT32_MAX};
constexpr int32_t kFill = 0x5A5A5A5A;
constexpr uint8_t kFillByte = 0xA5;

// The outputs a call may write, each filled with a pattern that the call must leave alone when
// it fails.
struct Outputs {
    int32_t value = kFill;
    int32_t error = kFill;
    uint8_t status[4] = {kFillByte, kFillByte, kFillByte, kFillByte};
    int16_t axes[16];
    uint8_t rx[16];
    uint8_t tx[16];
    Outputs() {
        for (int16_t& a : axes) a = 0x5A5A;
        std::memset(rx, kFillByte, sizeof rx);
        std::memset(tx, kFillByte, sizeof tx);
    }
    bool untouched() const {
        Outputs fresh;
        return value == kFill && error == kFill && std::memcmp(status, fresh.status, 4) == 0 &&
               std::memcmp(axes, fresh.axes, sizeof axes) == 0 &&
               std::memcmp(rx, fresh.rx, sizeof rx) == 0 &&
               std::memcmp(tx, fresh.tx, sizeof tx) == 0;
    }
};

struct AxisCase {
    const char* name;
    std::function<int32_t(int32_t axis, Outputs& out)> call;
};

// Every raw form and the one link-control function that takes an axis.
const AxisCase kAxisCases[] = {
    {"memcmd_form0",
     [](int32_t a, Outputs& o) { return memcmd_form0("R4", a, 0x100, &o.value, &o.error); }},
    {"memcmd_form1",
     [](int32_t a, Outputs& o) { return memcmd_form1("Q1", a, 0, 0, o.status, &o.error); }},
    {"hmemcmd_form1",
     [](int32_t a, Outputs& o) { return hmemcmd_form1("Q3", a, 1, 5, o.status, &o.error); }},
    {"memcmd_form2",
     [](int32_t a, Outputs& o) { return memcmd_form2("Q1", a, 0, o.status, &o.error); }},
    {"memcmd_form3",
     [](int32_t a, Outputs& o) { return memcmd_form3("V6", a, 0, 0, &o.value, &o.error); }},
    {"dircmd_form0",
     [](int32_t a, Outputs& o) { return dircmd_form0('a', a, 500, o.status, &o.error); }},
    {"dircmd_form1",
     [](int32_t a, Outputs& o) { return dircmd_form1('n', a, o.status, &o.error); }},
    {"dircmd_form2",
     [](int32_t a, Outputs& o) { return dircmd_form2('g', a, 3, 32, o.status, &o.error); }},
    {"dircmd_form3",
     [](int32_t a, Outputs& o) { return dircmd_form3('l', a, 100, 200, o.status, &o.error); }},
    {"dircmd_form4",
     [](int32_t a, Outputs& o) { return dircmd_form4('o', a, 5, o.status, &o.error); }},
    {"dircmd_form5",
     [](int32_t a, Outputs& o) { return dircmd_form5('q', a, 1, o.status, &o.error); }},
    {"dircmd_form6",
     [](int32_t a, Outputs& o) { return dircmd_form6('s', a, 90, o.status, &o.error); }},
    {"dircmd_form7",
     [](int32_t a, Outputs& o) { return dircmd_form7('v', a, 2, 300, 100, o.status, &o.error); }},
    {"dircmd_form8",
     [](int32_t a, Outputs& o) { return dircmd_form8('z', a, 1000, 1, o.status, &o.error); }},
    {"hdircmd_form0",
     [](int32_t a, Outputs& o) { return hdircmd_form0('a', a, 500, o.status, &o.error); }},
    {"hdircmd_form1",
     [](int32_t a, Outputs& o) { return hdircmd_form1('d', a, o.status, &o.error); }},
    {"hdircmd_form4",
     [](int32_t a, Outputs& o) { return hdircmd_form4('o', a, 5, o.status, &o.error); }},
    {"cmd_unform mode 0",
     [](int32_t a, Outputs& o) { return cmd_unform(a, 0, "R4000001000", &o.value, &o.error); }},
    {"cmd_unform mode 1",
     [](int32_t a, Outputs& o) { return cmd_unform(a, 1, "n0000000000", &o.value, &o.error); }},
    {"exchg_2axes first", [](int32_t a, Outputs&) { return exchg_2axes(a, 0); }},
    {"exchg_2axes second", [](int32_t a, Outputs&) { return exchg_2axes(1, a); }},
    {"exchg_2axes both", [](int32_t a, Outputs&) { return exchg_2axes(a, a); }},
};

// A heap block of exactly the given bytes, so that a read past them is caught.
std::unique_ptr<char[]> exact(const char* bytes, size_t size) {
    std::unique_ptr<char[]> block(new char[size]);
    std::memcpy(block.get(), bytes, size);
    return block;
}

struct BufferCase {
    const char* name;
    std::function<int32_t(Outputs& out)> call;
    int32_t result;  // 0: refused; 1: a valid buffer that ends where it may
    size_t frames;   // requests that reach the line
};

const int32_t kList[16] = {0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

const BufferCase kBufferCases[] = {
    // Missing outputs of the raw forms: nothing is sent that no one could receive.
    {"memcmd_form0 value",
     [](Outputs& o) { return memcmd_form0("R4", 0, 0x100, nullptr, &o.error); }, 0, 0},
    {"memcmd_form0 error",
     [](Outputs& o) { return memcmd_form0("R4", 0, 0x100, &o.value, nullptr); }, 0, 0},
    {"memcmd_form1 status",
     [](Outputs& o) { return memcmd_form1("Q1", 0, 0, 0, nullptr, &o.error); }, 0, 0},
    {"memcmd_form1 error",
     [](Outputs& o) { return memcmd_form1("Q1", 0, 0, 0, o.status, nullptr); }, 0, 0},
    {"hmemcmd_form1 status",
     [](Outputs& o) { return hmemcmd_form1("Q3", 0, 1, 5, nullptr, &o.error); }, 0, 0},
    {"memcmd_form2 error", [](Outputs& o) { return memcmd_form2("Q1", 0, 0, o.status, nullptr); },
     0, 0},
    {"memcmd_form3 value",
     [](Outputs& o) { return memcmd_form3("V6", 0, 0, 0, nullptr, &o.error); }, 0, 0},
    {"dircmd_form0 status", [](Outputs& o) { return dircmd_form0('a', 0, 1, nullptr, &o.error); },
     0, 0},
    {"dircmd_form1 error", [](Outputs& o) { return dircmd_form1('n', 0, o.status, nullptr); }, 0,
     0},
    {"dircmd_form7 status",
     [](Outputs& o) { return dircmd_form7('v', 0, 2, 3, 4, nullptr, &o.error); }, 0, 0},
    {"hdircmd_form4 error", [](Outputs& o) { return hdircmd_form4('o', 0, 5, o.status, nullptr); },
     0, 0},
    {"cmd_unform value",
     [](Outputs& o) { return cmd_unform(0, 0, "R4000001000", nullptr, &o.error); }, 0, 0},
    {"cmd_unform error",
     [](Outputs& o) { return cmd_unform(0, 0, "R4000001000", &o.value, nullptr); }, 0, 0},
    // Codes and texts: missing, or shorter than the characters the form sends.
    {"memcmd_form0 no code",
     [](Outputs& o) { return memcmd_form0(nullptr, 0, 0x100, &o.value, &o.error); }, 0, 0},
    {"memcmd_form1 empty code",
     [](Outputs& o) { return memcmd_form1("", 0, 0, 0, o.status, &o.error); }, 0, 0},
    {"memcmd_form2 one-character code",
     [](Outputs& o) { return memcmd_form2(exact("Q", 2).get(), 0, 0, o.status, &o.error); }, 0, 0},
    {"memcmd_form3 one-character code",
     [](Outputs& o) { return memcmd_form3(exact("V", 2).get(), 0, 0, 0, &o.value, &o.error); }, 0,
     0},
    {"hmemcmd_form1 no code",
     [](Outputs& o) { return hmemcmd_form1(nullptr, 0, 1, 5, o.status, &o.error); }, 0, 0},
    {"cmd_unform no text", [](Outputs& o) { return cmd_unform(0, 0, nullptr, &o.value, &o.error); },
     0, 0},
    {"cmd_unform ten characters",
     [](Outputs& o) { return cmd_unform(0, 0, exact("R400000100", 11).get(), &o.value, &o.error); },
     0, 0},
    {"cmd_unform empty text", [](Outputs& o) { return cmd_unform(0, 1, "", &o.value, &o.error); },
     0, 0},
    // Exactly as long as they must be, with no terminator: valid, and never read past.
    {"memcmd_form0 code of two characters, unterminated",
     [](Outputs& o) { return memcmd_form0(exact("R4", 2).get(), 0, 0x100, &o.value, &o.error); }, 1,
     1},
    {"cmd_unform eleven characters, unterminated",
     [](Outputs& o) {
         return cmd_unform(0, 0, exact("R4000001000", 11).get(), &o.value, &o.error);
     },
     1, 1},
    // Link control.
    {"get_axes", [](Outputs&) { return get_axes(nullptr); }, 0, 0},
    {"get_trx_buf rx", [](Outputs& o) { return get_trx_buf(nullptr, o.tx); }, 0, 0},
    {"get_trx_buf tx", [](Outputs& o) { return get_trx_buf(o.rx, nullptr); }, 0, 0},
    {"get_trx_buf both", [](Outputs&) { return get_trx_buf(nullptr, nullptr); }, 0, 0},
    {"init_velk_config list",
     [](Outputs&) { return init_velk_config("/dev/null", 20, 2, 0, 0, nullptr); }, 0, 0},
    {"init_sio_zint list", [](Outputs&) { return init_sio_zint("/dev/null", 20, 2, nullptr); }, 0,
     0},
    // On a ready link the port is not looked at: the call answers 1 and changes nothing.
    {"init_sio_zint no port on a ready link",
     [](Outputs&) { return init_sio_zint(nullptr, 20, 2, kList); }, 1, 0},
};

class LinkBadInput : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_channel();
        ASSERT_TRUE(bus.start(kDrives, link_path));
    }
    void TearDown() override {
        close_velk();
        unsetenv("VELKCOM_CONFIG_DIR");
    }

    void up() {
        auto list = axis_list_of_mask(kDrives);
        ASSERT_EQ(bring_up(bus.path(), list), 1) << "state " << get_velk_state();
        bus.clear_frames();
    }

    bool link_works() {
        int32_t word = 0;
        return read_svmem(1, 0x123, &word) == 1 && word == Bus::default_word(1, 0x123);
    }

    // Hands the configuration over and waits for the initialisation it starts to end. The init
    // function is called only while the link waits, so that a slow one (a file to read) runs
    // about once.
    int32_t init_once(const std::function<int32_t()>& init, int timeout_ms = 8000) {
        fresh_channel();
        auto deadline = Clock::now() + milliseconds(timeout_ms);
        while (Clock::now() < deadline) {
            int32_t state = get_velk_state();
            if (state == LINK_READY || state == LINK_INIT_FAILED) return state;
            if ((state == 0 || state == LINK_WAIT_INIT) && init() == 1) return LINK_READY;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return get_velk_state();
    }

    TempDir dir;
    // The bus answers behind a path of exactly 127 characters, the longest name a port may
    // have, so that a longer name cut down to 127 would reach it.
    std::string link_path = [this] {
        std::string base = dir.path() + "/port-";
        return base + std::string(127 - base.size(), 'p');
    }();
    Bus bus;
};

}  // namespace

TEST_F(LinkBadInput, AxesOutsideTheBusAreRefusedByEveryRawFormAndBySwapping) {
    up();
    int16_t before[16];
    ASSERT_EQ(get_axes(before), 1);
    for (int32_t axis : kBadAxes) {
        for (const AxisCase& c : kAxisCases) {
            Outputs out;
            EXPECT_EQ(c.call(axis, out), 0) << c.name << " with axis " << axis;
            EXPECT_TRUE(out.untouched()) << c.name << " with axis " << axis;
        }
    }
    EXPECT_EQ(bus.frame_count(), 0u) << "nothing reached the line";
    int16_t after[16];
    ASSERT_EQ(get_axes(after), 1);
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0) << "no swap happened";
    EXPECT_TRUE(link_works());
}

TEST_F(LinkBadInput, MissingOrShortBuffersAreRefusedAndExactOnesAreNeverReadPast) {
    up();
    for (const BufferCase& c : kBufferCases) {
        bus.clear_frames();
        Outputs out;
        EXPECT_EQ(c.call(out), c.result) << c.name;
        settle(bus, 50);
        EXPECT_EQ(bus.frame_count(), c.frames) << c.name;
        if (c.result == 0) {
            EXPECT_TRUE(out.untouched()) << c.name;
        }
    }
    EXPECT_TRUE(link_works());
}

TEST_F(LinkBadInput, PortNamesThatNameNoPortFailWithTheOpenErrorAndALongNameIsNeverCut) {
    ASSERT_EQ(link_path.size(), 127u);
    struct Case {
        const char* what;
        std::string port;
        bool null = false;
    } cases[] = {
        {"no name", "", true},
        {"empty", ""},
        {"128 characters, the bus's path and one more", link_path + "x"},
        {"4096 characters starting with the bus's path", link_path + std::string(4096 - 127, 'x')},
        {"4096 characters", std::string(4096, 'a')},
        {"bytes 0xFF", "\xFF\xFE\xFD"},
        {"127 bytes 0xFF", std::string(127, '\xFF')},
        {"control characters", "/dev/\x01\x02\x1b[2J\t\r\n"},
        {"a device name with DEL", "/dev/tty\x7F"},
        {"a parent directory", "../"},
        {"climbing up to nothing", "../../../../../../../../velk-no-such-port"},
        {"through a file that is no directory", "/dev/null/../tty"},
    };
    for (const Case& c : cases) {
        bus.clear_frames();
        auto list = axis_list_of_mask(kDrives);
        const char* port = c.null ? nullptr : c.port.c_str();
        int32_t state = init_once([&] { return init_velk_config(port, 20, 2, 0, 0, list.data()); });
        EXPECT_EQ(state, LINK_INIT_FAILED) << c.what;
        EXPECT_EQ(get_sio_error(), SIO_ERR_PORT_OPEN) << c.what;
        EXPECT_EQ(bus.frame_count(), 0u) << c.what << ": nothing may reach another port";
    }
    // The longest name is taken whole.
    auto list = axis_list_of_mask(kDrives);
    EXPECT_EQ(
        init_once([&] { return init_velk_config(link_path.c_str(), 20, 2, 0, 0, list.data()); }),
        LINK_READY);
    EXPECT_TRUE(link_works());
}

TEST_F(LinkBadInput, ABaudCodeOutsideTheTableRunsThePortAt9600AndGoesToTheDrivesAsItIs) {
    bus.set_check_line_speed(true);  // a request at another rate than the bus's goes unheard
    for (int32_t code : {0, 1, 3, 7, 16, 18, 21, 255, 256, -1, INT32_MIN, INT32_MAX}) {
        fresh_channel();
        bus.clear_frames();
        auto list = axis_list_of_mask(kDrives);
        ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().baud(code)), 1) << code;
        EXPECT_EQ(bus.line_speed(), 9600) << code;
        EXPECT_EQ(get_current_baud(), code);
        char written[12];
        std::snprintf(written, sizeof written, "W4%08X0", static_cast<uint32_t>(code));
        auto sent = bus.commands(0);
        ASSERT_GE(sent.size(), 3u) << code;
        EXPECT_EQ(sent[2], written) << code;
        EXPECT_TRUE(link_works()) << code;
    }
}

TEST_F(LinkBadInput, RetryCountsAtTheEndsOfTheRangeKeepEveryCallWithinItsWaits) {
    struct Case {
        int32_t retries;
        size_t frames;  // requests a command to a silent drive puts on the line at least
    } cases[] = {{INT32_MIN, 0}, {INT32_MAX, 3}};
    for (const Case& c : cases) {
        fresh_channel();
        auto list = axis_list_of_mask(kDrives);
        ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().retries(c.retries)), 1) << c.retries;
        bus.clear_frames();
        bus.inject(1, Fault::silent, 1000000);
        int32_t word = kFill;
        auto start = Clock::now();
        EXPECT_EQ(read_svmem(1, 0x100, &word), 0) << c.retries;
        EXPECT_LT(Clock::now() - start, milliseconds(1500)) << c.retries;
        EXPECT_EQ(word, kFill);
        if (c.frames) {
            EXPECT_TRUE(bus.wait_for_frames(c.frames, 2000)) << c.retries;
        } else {
            EXPECT_EQ(bus.frame_count(), 0u) << "a negative count makes no attempt";
        }
        // A transaction without end must not hold up the channel's stop.
        start = Clock::now();
        EXPECT_EQ(close_velk(), 1);
        EXPECT_LT(Clock::now() - start, milliseconds(1500)) << c.retries;
        bus.clear_faults();
    }
}

// Files of every odd shape: each one either names the bus and brings the link up with the
// values it holds, or yields the defaults (port COM1, which does not exist, and baud code 20),
// as a file larger than 1 MiB does, whatever it holds.
TEST_F(LinkBadInput, ConfigurationFilesOfOddShapesGiveTheirValuesOrTheDefaults) {
    setenv("VELKCOM_CONFIG_DIR", dir.path().c_str(), 1);
    // The file's port value holds at most 63 characters: a short name for the bus.
    const std::string short_path = dir.path() + "/bus";
    ASSERT_EQ(symlink(link_path.c_str(), short_path.c_str()), 0);
    const std::string port = "PORT=" + short_path + "\n";
    const std::string nul(1, '\0');
    std::string binary;
    for (int i = 0; i < 65536; ++i) binary += static_cast<char>((i * 131 + 7) & 0xFF);
    // Files up to 1 MiB are read; larger ones count as missing.
    std::string junk_lines;
    while (junk_lines.size() < 24u * 1024 * 1024)
        junk_lines += "SOME_KEY=some value that is not ours;\n";
    const std::string below_bound_junk =
        junk_lines.substr(0, junk_lines.rfind('\n', 1000 * 1024) + 1);
    const std::string long_line(1 << 18, 'L');

    struct Case {
        const char* what;
        std::string content;
        int32_t baud;  // 0: the defaults, the link does not come up
        uint16_t axes;
    } cases[] = {
        {"empty", "", 0, 0},
        {"binary", binary, 0, 0},
        {"NUL bytes only", std::string(4096, '\0'), 0, 0},
        {"section missing", "[OTHER]\n" + port + "BRSL=5\n", 0, 0},
        {"section of another name first", "[SYSTEMS]\n" + port + "[SYS]\nBRSL=5\n", 0, 0},
        {"plain", "[SYSTEM]\n" + port + "BRSL=5\nAXIS=0001\n", 5, 0b11},
        {"duplicate keys: the first wins",
         "[SYSTEM]\n" + port + "PORT=/dev/velk-none\nBRSL=6\nBRSL=5\nAXIS=01\n", 6, 0b10},
        {"duplicate sections: the first counts", "[SYSTEM]\n" + port + "[SYSTEM]\nBRSL=5\n", 20,
         0b1},
        {"a NUL byte ends a value",
         "[SYSTEM]\n" + port.substr(0, port.size() - 1) + nul + "junk\nBRSL=5" + nul + "6\n", 5,
         0b1},
        {"a NUL byte inside a key name", "[SYSTEM]\n" + port + "BR" + nul + "SL=5\n", 20, 0b1},
        {"a NUL byte before the section", nul + "\n[SYSTEM]\n" + port + "BRSL=5\n", 5, 0b1},
        {"a long line before the keys",
         "[SYSTEM]\n;" + long_line + "\n" + long_line + "\n" + port + "BRSL=5\n", 5, 0b1},
        {"long values are cut to their buffers",
         "[SYSTEM]\n" + port + "BRSL=" + long_line + "\nAXIS=" + std::string(1 << 16, '0') + "\n",
         20, 0b1},
        {"a long port is cut to 63 characters", "[SYSTEM]\nPORT=/dev/" + long_line + "\n", 0, 0},
        {"just under 1 MiB, the section at its end",
         below_bound_junk + "[SYSTEM]\n" + port +
             "BRSL=5\nNRT=1\nRESET=0\nAUTOMATIC=0\nAXIS=0001\n",
         5, 0b11},
        {"enormous, the section at its end",
         junk_lines + "[SYSTEM]\n" + port + "BRSL=5\nNRT=1\nRESET=0\nAUTOMATIC=0\nAXIS=0001\n", 0,
         0},
        {"enormous, the section at its start",
         "[SYSTEM]\n" + port + "BRSL=5\nAXIS=01\n" + junk_lines, 0, 0},
    };
    for (const Case& c : cases) {
        {
            std::ofstream out(dir.path() + "/ZINTSIO.INI", std::ios::binary | std::ios::trunc);
            out.write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
        }
        bus.clear_frames();
        int32_t state = init_once([] { return init_velk(); }, 60000);
        if (c.baud == 0) {
            EXPECT_EQ(state, LINK_INIT_FAILED) << c.what;
            EXPECT_EQ(get_sio_error(), SIO_ERR_PORT_OPEN) << c.what;
            EXPECT_EQ(bus.frame_count(), 0u) << c.what;
            EXPECT_EQ(get_current_baud(), 20) << c.what << ": the default code";
            continue;
        }
        ASSERT_EQ(state, LINK_READY) << c.what;
        EXPECT_EQ(get_current_baud(), c.baud) << c.what;
        for (int axis = 0; axis < 16; ++axis) {
            bool listed = (c.axes >> axis) & 1;
            EXPECT_EQ(!bus.commands(axis).empty(), listed) << c.what << ", axis " << axis;
        }
    }
    // Not a file at all: a FIFO that nobody writes and a device that never ends are not read.
    unlink((dir.path() + "/ZINTSIO.INI").c_str());
    ASSERT_EQ(mkfifo((dir.path() + "/ZINTSIO.INI").c_str(), 0600), 0);
    EXPECT_EQ(init_once([] { return init_velk(); }), LINK_INIT_FAILED) << "a FIFO";
    unlink((dir.path() + "/ZINTSIO.INI").c_str());
    ASSERT_EQ(symlink("/dev/zero", (dir.path() + "/ZINTSIO.INI").c_str()), 0);
    EXPECT_EQ(init_once([] { return init_velk(); }), LINK_INIT_FAILED) << "/dev/zero";
    EXPECT_EQ(get_current_baud(), 20) << "the default code";
}
