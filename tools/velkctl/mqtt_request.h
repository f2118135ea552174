// A command of velkctl mqtt as it arrives on velkcom/<machine>/cmd/<verb>: the verb from the
// topic, the arguments from a JSON object in the payload, checked before anything goes on the
// line. Pure: no broker, no library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velkctl::mqtt {

enum class Verb {
    servo,        // {"axis":N,"on":true|false}
    reset,        // {"axis":N}
    home,         // {"axis":N[,"mode":M]}
    move,         // {"axis":N,"position":X} or {"axis":N,"delta":D}
    jog,          // {"axis":N,"speed":S[,"keepalive":true]}; speed 0 ends it
    stop,         // {"axis":N}
    stop_all,     // {} or nothing
    param_read,   // {"axis":N[,"addr":[A,...]]}
    param_write,  // {"axis":N,"entries":[{"address":A,"value":V},...]}
    point_read,   // {"axis":N,"point":P[,"addr":[...]]}
    point_write,  // {"axis":N,"point":P,"entries":[...]}
    release,      // {} or nothing: the sender's axes are free
};

// The verb of a topic's last level ("stop-all", "param-read", ...); false when there is none.
bool verb_from_name(const std::string& name, Verb& verb);
const char* verb_name(Verb verb);
// Every verb's name, in the order above: "servo, reset, ..., release".
std::string verb_names();

// Commands that move or change a drive: they carry a message expiry and the sender's name.
// Stops need neither (a stop is always taken); reads need no expiry.
bool changes_the_machine(Verb verb);
// The commands whose sender must name itself: all that change the machine, and release.
bool needs_sender(Verb verb);

struct Request {
    Verb verb = Verb::stop_all;
    int axis = -1;  // -1 for stop-all and release
    bool on = false;
    int mode = 0;
    int32_t value = 0;  // position, delta or speed
    bool relative = false;
    bool keepalive = false;
    int point = -1;                                    // -1: the parameter table
    std::vector<int32_t> addresses;                    // reads: 0 to 31 when none were given
    std::vector<std::pair<int32_t, int32_t>> entries;  // writes: address, value
};

// Larger payloads are refused before they are read.
constexpr size_t kMaxPayload = 8192;

// The verb's arguments from the payload; false with the reason in words.
bool parse_request(Verb verb, const std::string& payload, Request& out, std::string& error);

}  // namespace velkctl::mqtt
