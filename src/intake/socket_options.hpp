// The listener's platform half: socket options and the accept failures that concern one
// connection only (socket_options_posix.cpp, socket_options_windows.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace rawspool {

// The listening port belongs to this process alone.
void makePortExclusive(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// An accept that failed for the connection it would have taken, which the client reset or
// gave up before it was taken; the next accept can follow at once.
bool concernsOneConnection(const boost::system::error_code& ec);

// Why the listening socket could not be had, as far as the system's code tells.
enum class ListenFailure { portInUse, notLocal, other };
ListenFailure listenFailureOf(const boost::system::error_code& ec);

} // namespace rawspool
