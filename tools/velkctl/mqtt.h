// velkctl mqtt: the machine on an MQTT broker, on the link velkctl holds.
#pragma once

#include "commands.h"

namespace velkctl {

extern const char kMqttSynopsis[];
extern const char kMqttHelp[];
int cmd_mqtt(Context& context, const Invocation& invocation);

}  // namespace velkctl
