#include "intake/socket_options.hpp"

#include "console/console.hpp"

#include <cerrno>

namespace rawspool {

// SO_REUSEADDR on POSIX only allows a restart while old connections linger; it never shares a
// live listener.
Result<> makePortExclusive(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (ec) return Failure{static_cast<long>(ec.value()), errorText(ec)};
    return {};
}

bool concernsOneConnection(const boost::system::error_code& ec) {
    return ec == boost::asio::error::connection_aborted || ec == boost::asio::error::connection_reset;
}

ListenFailure listenFailureOf(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::address_in_use) return ListenFailure::portInUse;
    if (ec.category() == boost::system::system_category() && ec.value() == EADDRNOTAVAIL) return ListenFailure::notLocal;
    return ListenFailure::other;
}

} // namespace rawspool
