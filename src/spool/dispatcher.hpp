// The dispatcher: a periodic tick that sends the oldest job part by part, one job at a time,
// and releases an idle serial port.
#pragma once

#include <cstdint>

namespace rawspool {

// Starts the repeating timer; called once by the settings loader.
void startDispatcher(std::int64_t buffer, std::int64_t delay, std::int64_t periodMs);

void dispatchTick();

} // namespace rawspool
