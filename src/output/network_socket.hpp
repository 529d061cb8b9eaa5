// The network printer's platform half (network_socket_posix.cpp, network_socket_windows.cpp):
// the socket options that find a printer gone from the network in seconds, and how much of
// what was sent the printer's own system has acknowledged.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace rawspool::network {

// No delay for small writes (a receipt goes out whole at once), keepalive probes on a quiet
// connection, and where the system has it, a connection given up once data sent has gone
// unacknowledged for `timeout`. Options the system refuses are left as they are: the
// printer's own deadlines still end a connection that hangs.
void watchConnection(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout);

// Whether `acknowledged` tells, on this system.
bool tellsAcknowledged();

// What the peer's system has acknowledged on this connection so far, in sequence numbers
// (its opening counts one), where the system tells: also after the connection failed, up to
// its close. None where it does not tell.
std::optional<std::uint64_t> acknowledged(boost::asio::ip::tcp::socket& socket);

} // namespace rawspool::network
