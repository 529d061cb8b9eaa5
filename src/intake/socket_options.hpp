// The listener's platform half: socket options and the accept failures that concern one
// connection only (socket_options_posix.cpp, socket_options_windows.cpp).
#pragma once

#include "console/result.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace rawspool {

// The listening port belongs to this process alone; or the system's failure (errno, or the
// socket error on Windows).
Result<> makePortExclusive(boost::asio::ip::tcp::acceptor& acceptor);

// A failed call of the listening sequence's code, as Asio's other calls there report theirs.
inline boost::system::error_code asErrorCode(const Result<>& result) {
    if (result) return {};
    return {static_cast<int>(result.failure().code), boost::system::system_category()};
}

// An accept that failed for the connection it would have taken, which the client reset or
// gave up before it was taken; the next accept can follow at once.
bool concernsOneConnection(const boost::system::error_code& ec);

// Why the listening socket could not be had, as far as the system's code tells.
enum class ListenFailure { portInUse, notLocal, other };
ListenFailure listenFailureOf(const boost::system::error_code& ec);

} // namespace rawspool
