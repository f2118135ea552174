/*
 * Builds a constant table of object names, one row per channel, and hands out rows by reference;
 * callers free nothing.
 */
#include "channel/channel_names.h"

namespace velk {

namespace {

// The argument must be a string literal, because adjacent literals are joined: "A" yields
// VELK_SIO_TxEventA. The names must stay in ChannelObject order, since those enumerators index
// them.
#define VELK_CHANNEL_ROW(digit)                                                                    \
    {                                                                                              \
        {                                                                                          \
            "VELK_SIO_ClientExist" digit, "VELK_SIO_ServerExist" digit, "VELK_SIO_Resaurce" digit, \
                "VELK_SIO_InitEvent" digit, "VELK_SIO_TxEvent" digit, "VELK_SIO_RxEvent" digit     \
        }                                                                                          \
    }

// "Resaurce" is the name other processes of the field know the lock by; it stays as it is.
const ChannelRow rows[kChannelCount] = {
    VELK_CHANNEL_ROW("0"), VELK_CHANNEL_ROW("1"), VELK_CHANNEL_ROW("2"), VELK_CHANNEL_ROW("3"),
    VELK_CHANNEL_ROW("4"), VELK_CHANNEL_ROW("5"), VELK_CHANNEL_ROW("6"), VELK_CHANNEL_ROW("7"),
    VELK_CHANNEL_ROW("8"), VELK_CHANNEL_ROW("9"), VELK_CHANNEL_ROW("A"), VELK_CHANNEL_ROW("B"),
    VELK_CHANNEL_ROW("C"), VELK_CHANNEL_ROW("D"), VELK_CHANNEL_ROW("E"), VELK_CHANNEL_ROW("F"),
};

#undef VELK_CHANNEL_ROW

}  // namespace

const ChannelRow& channel_names(int n) {
    // Masking keeps the index inside the table, which works only while kChannelCount is a power of
    // two: 16 wraps to row 0 and -1 to row 15.
    return rows[n & (kChannelCount - 1)];
}

}  // namespace velk
