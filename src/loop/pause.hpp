// Pauses on the loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace rawspool {

// Waits `ms`; zero or less only lets the loop take one turn. A pause too long for the clock
// waits as long as the clock can hold.
boost::asio::awaitable<void> pause(std::chrono::milliseconds ms);

} // namespace rawspool
