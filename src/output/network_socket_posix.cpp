#include "output/network_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace rawspool::network {

namespace {

void setInt(int fd, int level, int name, int value) {
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

#if defined(__linux__)
// The head of Linux's struct tcp_info up to tcpi_bytes_acked (Linux 4.2), as the kernel lays
// it out; C libraries' copies of the struct stop earlier. The kernel only ever appends to it.
struct KernelTcpInfo {
    std::uint8_t head[8];
    std::uint32_t words[24];
    std::uint64_t pacingRate;
    std::uint64_t maxPacingRate;
    std::uint64_t bytesAcked;
};
#endif

} // namespace

void watchConnection(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout) {
    const int fd = socket.native_handle();
    setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    // A quiet connection is probed after a third of the timeout, then every second, and
    // given up after three probes unanswered.
    const auto seconds = static_cast<int>(std::max<long long>(1, timeout.count() / 3000));
#if defined(TCP_KEEPIDLE)
    setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, seconds);
#endif
#if defined(TCP_KEEPINTVL)
    setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 1);
#endif
#if defined(TCP_KEEPCNT)
    setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
#endif
#if defined(TCP_USER_TIMEOUT)
    // Without it a write into a printer that vanished waits for the kernel's retransmissions,
    // about 15 minutes.
    setInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(std::max<long long>(1, timeout.count())));
#endif
}

bool tellsAcknowledged() {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

std::optional<std::uint64_t> acknowledged(boost::asio::ip::tcp::socket& socket) {
#if defined(__linux__)
    KernelTcpInfo info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (length < offsetof(KernelTcpInfo, bytesAcked) + sizeof info.bytesAcked) return std::nullopt; // before 4.2
    return info.bytesAcked;
#else
    (void)socket;
    return std::nullopt;
#endif
}

} // namespace rawspool::network
