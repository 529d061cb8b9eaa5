// The event loop's door for the program: coroutines spawned on the loop with their escaped
// exceptions reported (spawn.hpp), and the stop requests of the system (stop_requests.hpp).
#pragma once

#include "loop/spawn.hpp"
#include "loop/stop_requests.hpp"
