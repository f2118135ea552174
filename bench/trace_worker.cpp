// velk-bench-trace-worker: one block of read_svmem exchanges through the exported API against a
// simulated drive in this process, unpaced; prints the microseconds per exchange. It is built
// twice, against the library and against the same sources with the trace hooks compiled out,
// so that the trace's cost shows beside a library that has none.
//
//   velk-bench-trace-worker WARM_UP COUNT
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "velkcom.h"
#include "velksim/bus.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velk-bench-trace-worker WARM_UP COUNT\n");
        return 2;
    }
    const int warm_up = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    velk::sim::Bus bus;
    bus.set_log_limit(1024);
    if (!bus.start(0x0001)) return 1;
    std::vector<int32_t> axes(16, -1);
    axes[0] = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (init_velk_config(bus.path().c_str(), 20, 2, 0, 0, axes.data()) != 1) {
        if (std::chrono::steady_clock::now() > give_up) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int wrong = 0;
    int32_t value = 0;
    for (int i = 0; i < warm_up; ++i) wrong += read_svmem(0, 9, &value) == 1 && value == 20 ? 0 : 1;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) wrong += read_svmem(0, 9, &value) == 1 && value == 20 ? 0 : 1;
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    close_velk();
    std::printf("%.3f %d\n", us / count, wrong);
    return 0;
}
