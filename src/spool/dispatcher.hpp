// The dispatcher: a periodic tick that sends the oldest job part by part, one job at a time,
// and releases an idle serial port.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rawspool {

// Starts the repeating timer; called once by the settings loader.
void startDispatcher(std::int64_t buffer, std::int64_t delay, std::int64_t periodMs);

void dispatchTick();

// Bytes per part for a job: `buffer`, or the whole job when `buffer` is zero or less.
std::size_t partSize(std::size_t jobSize, std::int64_t buffer);

// Number of parts of `partBytes` each for a job; never zero for a non-empty job.
std::size_t partCount(std::size_t jobSize, std::size_t partBytes);

} // namespace rawspool
