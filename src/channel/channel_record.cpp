#include "channel/channel_record.h"

namespace velk {

namespace {
channel_record g_record;  // static storage: all zeros at load
}

channel_record& the_record() {
    return g_record;
}

}  // namespace velk
