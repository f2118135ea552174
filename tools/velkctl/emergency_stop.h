// The last resort when velkctl ends in a way that skips its own clean-up: a fatal signal (a
// crash, an abort) or an exception that nobody caught. The axes that velkctl may have set
// moving are kept in one atomic word; the handlers send each of them the stop through the
// library, whose calls take no heap and wait at most 300 ms, then let the program end as it
// would have. A kill -9, an out-of-memory kill or a power loss runs nothing at all: the
// dead-man lives in velkctl, and velkctl(1) tells what the machine needs beside it.
#pragma once

#include <cstdint>

namespace velkctl::emergency_stop {

void mark_moving(int axis);
void mark_standing(int axis);
uint16_t moving_axes();

// Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and std::terminate;
// once per process.
void install();

}  // namespace velkctl::emergency_stop
