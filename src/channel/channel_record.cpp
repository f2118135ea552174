#include "channel/channel_record.h"

namespace velk {

namespace {
channel_record record_instance;  // static storage: all zeros at load
}

channel_record& the_record() {
    return record_instance;
}

}  // namespace velk
