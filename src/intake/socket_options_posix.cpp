#include "intake/socket_options.hpp"

namespace rawspool {

// SO_REUSEADDR on POSIX only allows a restart while old connections linger; it never shares a
// live listener.
void makePortExclusive(asio::ip::tcp::acceptor& acceptor, asio::error_code& ec) {
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
}

bool concernsOneConnection(const asio::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

} // namespace rawspool
