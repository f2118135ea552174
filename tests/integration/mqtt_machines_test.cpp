#include "integration/mqtt_fixture.h"
