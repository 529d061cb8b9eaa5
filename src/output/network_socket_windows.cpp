#include "output/network_socket.hpp"

#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>

// ws2ipdef.h's value; MinGW-w64's headers do not name it.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace rawspool::network {

void watchConnection(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout) {
    const SOCKET handle = socket.native_handle();
    const BOOL on = TRUE;
    (void)::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // A quiet connection is probed after a third of the timeout, then every second (Windows
    // gives up after its own count of probes, ten since Vista).
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(std::max<long long>(1000, timeout.count() / 3));
    values.keepaliveinterval = 1000;
    DWORD returned = 0;
    (void)::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    // The longest time data sent may go unacknowledged before the connection is given up, in
    // whole seconds.
    const DWORD seconds = static_cast<DWORD>(std::max<long long>(1, (timeout.count() + 999) / 1000));
    (void)::setsockopt(handle, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof seconds);
}

// Windows tells bytes sent and bytes in flight (SIO_TCP_INFO, from Windows 10 1703), not
// what was acknowledged once a connection failed: a part counts as delivered once the system
// took all of it.
bool tellsAcknowledged() { return false; }

std::optional<std::uint64_t> acknowledged(boost::asio::ip::tcp::socket& socket) {
    (void)socket;
    return std::nullopt;
}

} // namespace rawspool::network
