// velkctl serve: the commissioning page on the link velkctl holds.
#pragma once

#include "commands.h"

namespace velkctl {

extern const char kServeSynopsis[];
extern const char kServeHelp[];
int cmd_serve(Context& context, const Invocation& invocation);

}  // namespace velkctl
