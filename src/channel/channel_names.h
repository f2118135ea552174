// The six named objects of each of the sixteen channels.
#pragma once

namespace velk {

constexpr int kChannelCount = 16;

enum ChannelObject : int {
    kClientExist = 0,  // the claim: held by the process that owns the channel
    kServerExist = 1,  // held by the server thread while it runs
    kResource = 2,     // the caller side's lock
    kInitEvent = 3,    // caller to server: the configuration is written
    kTxEvent = 4,      // caller to server: a command is waiting
    kRxEvent = 5,      // server to caller: the transaction has ended
    kChannelObjects = 6,
};

struct ChannelRow {
    const char* names[kChannelObjects];
};

// Row n of the table, 0 to 15.
const ChannelRow& channel_names(int n);

}  // namespace velk
