// Where the library's trace cannot be captured (Windows, for now): velkctl goes on without the
// reasons; VELKCOM_TRACE=stderr still shows them.
#include "trace_capture.h"

namespace velkctl {

void capture_trace(char**) {}

std::vector<std::string> trace_lines() {
    return {};
}

void trace_limit(size_t) {}

std::vector<std::string> trace_findings() {
    return {};
}

std::string no_channel_reason() {
    return {};
}

void print_trace(std::FILE* out) {
    std::fprintf(out, "trace: not captured here; set VELKCOM_TRACE=stderr to see it\n");
}

}  // namespace velkctl
