#include "intake/socket_options.hpp"

#include <cerrno>

namespace rawspool {

// SO_REUSEADDR on POSIX only allows a restart while old connections linger; it never shares a
// live listener.
void makePortExclusive(asio::ip::tcp::acceptor& acceptor, asio::error_code& ec) {
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
}

bool concernsOneConnection(const asio::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

ListenFailure listenFailureOf(const asio::error_code& ec) {
    if (ec == asio::error::address_in_use) return ListenFailure::portInUse;
    if (ec.category() == asio::system_category() && ec.value() == EADDRNOTAVAIL) return ListenFailure::notLocal;
    return ListenFailure::other;
}

} // namespace rawspool
