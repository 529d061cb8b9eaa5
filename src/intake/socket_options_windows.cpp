#include "intake/socket_options.hpp"

#include <winsock2.h>
#include <windows.h>

namespace rawspool {

// Windows lets a second socket take a port bound with SO_REUSEADDR, so the port is bound
// with SO_EXCLUSIVEADDRUSE instead.
Result<> makePortExclusive(boost::asio::ip::tcp::acceptor& acceptor) {
    BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return systemFailure(static_cast<long>(::WSAGetLastError()));
    return {};
}

// Windows reports a connection reset before its accept as ERROR_NETNAME_DELETED, Wine as
// ERROR_UNEXP_NET_ERR.
bool concernsOneConnection(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::connection_aborted || ec == boost::asio::error::connection_reset) return true;
    return ec.category() == boost::system::system_category() &&
           (ec.value() == ERROR_NETNAME_DELETED || ec.value() == ERROR_UNEXP_NET_ERR);
}

// A port that another program holds for itself alone (SO_EXCLUSIVEADDRUSE, as this one
// does) is refused with WSAEACCES rather than WSAEADDRINUSE.
ListenFailure listenFailureOf(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return ListenFailure::other;
    if (ec.value() == WSAEADDRINUSE || ec.value() == WSAEACCES) return ListenFailure::portInUse;
    if (ec.value() == WSAEADDRNOTAVAIL) return ListenFailure::notLocal;
    return ListenFailure::other;
}

} // namespace rawspool
