// The listener and the connections. Every block read from a client becomes one job, read
// straight into the job's own buffer; reading never waits for the queue.
#include "intake/listener.hpp"

#include "console/console.hpp"
#include "loop/loop.hpp"
#include "settings/config.hpp"
#include "spool/job_queue.hpp"

#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>

#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace rawspool {

std::int64_t clients = 0;

namespace {

using asio::ip::tcp;

// The listening port belongs to this process alone. Windows lets a second socket take a
// port bound with SO_REUSEADDR, so it gets SO_EXCLUSIVEADDRUSE instead; on POSIX
// SO_REUSEADDR only allows a restart while old connections linger and never shares a live
// listener.
void makePortExclusive(tcp::acceptor& acceptor, asio::error_code& ec) {
#ifdef _WIN32
    BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0)
        ec = asio::error_code(::WSAGetLastError(), asio::system_category());
#else
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
}

std::string familyName(const asio::ip::address& address) {
    return address.is_v4() ? "IPv4" : "IPv6";
}

// Reads one block: everything the socket holds now. Empty when the input has ended or failed.
PrintJob readBlock(tcp::socket& socket, asio::error_code& ec) {
    const std::size_t waiting = socket.available(ec);
    if (ec) return {};
    if (waiting > 0) {
        PrintJob job = PrintJob::withSize(waiting);
        job.size = socket.read_some(asio::buffer(job.bytes.get(), waiting), ec);
        return job;
    }
    // Nothing counted as waiting: either the end of the input, an error, or bytes that
    // arrived just now. A read tells which.
    unsigned char probe[4096];
    const std::size_t got = socket.read_some(asio::buffer(probe), ec);
    if (got == 0) return {};
    PrintJob job = PrintJob::withSize(got);
    std::copy(probe, probe + got, job.bytes.get());
    return job;
}

// One admitted connection. Its coroutine waits for bytes and reads them; when a new client
// arrives at the limit, the listener also reads what the held connections have received, so a
// client that has already sent its receipt and gone gives its slot back before the decision.
class Connection {
public:
    explicit Connection(tcp::socket socket) : socket_(std::move(socket)) {}

    bool ended() const { return ended_; }

    // Reads one block if there is one; ends the connection at the end of its input or a
    // failure. True when it read nothing because nothing is waiting.
    bool readOnce() {
        asio::error_code ec;
        PrintJob job = readBlock(socket_, ec);
        if (job.size > 0) write(std::move(job));
        if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
        if (ec) end(ec);
        return false;
    }

    // Everything received so far becomes jobs; false once the connection has ended.
    bool takeReceived() {
        while (!ended_ && !readOnce()) {
        }
        return !ended_;
    }

    void end(const asio::error_code& ec) {
        if (ended_) return;
        ended_ = true;
        if (ec != asio::error::eof) printLine(ec.message());
        printLine("Client left");
        asio::error_code ignored;
        socket_.close(ignored);
        --clients;
    }

    tcp::socket& socket() { return socket_; }

private:
    tcp::socket socket_;
    bool ended_ = false;
};

// The admitted connections that have not ended, oldest first.
std::list<std::shared_ptr<Connection>> held;

asio::awaitable<void> serveConnection(std::shared_ptr<Connection> connection) {
    held.push_back(connection);
    const auto place = std::prev(held.end());
    asio::error_code ec;
    connection->socket().non_blocking(true, ec); // a read after a wake-up with nothing to read must not block
    while (!ec && !connection->ended()) {
        co_await connection->socket().async_wait(tcp::socket::wait_read,
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (connection->ended()) break; // ended by the listener while this waited
        if (ec) break;
        connection->readOnce();
    }
    if (ec) connection->end(ec);
    held.erase(place);
}

// Before a new client is turned away, the held connections give up what they have received,
// and those whose client has already gone end and free their slot.
void endConnectionsWhoseClientHasGone() {
    for (auto it = held.begin(); it != held.end();) {
        const std::shared_ptr<Connection> connection = *it++;
        connection->takeReceived();
    }
}

void acceptHandler(tcp::socket socket) {
    if (clients >= Config::maximum_clients) endConnectionsWhoseClientHasGone();
    asio::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (!ec) printLine("Local address: " + local.address().to_string() + " (" + familyName(local.address()) + ")");
    handleConnection(std::move(socket));
}

// An accept that failed for the connection it would have taken, which the client reset or
// gave up before it was taken. Windows reports that as ERROR_NETNAME_DELETED, Wine as
// ERROR_UNEXP_NET_ERR.
bool concernsOneConnection(const asio::error_code& ec) {
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) return true;
#ifdef _WIN32
    if (ec.category() == asio::system_category() &&
        (ec.value() == ERROR_NETNAME_DELETED || ec.value() == ERROR_UNEXP_NET_ERR))
        return true;
#endif
    return false;
}

asio::awaitable<void> acceptConnections(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        asio::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            acceptHandler(std::move(socket));
            continue;
        }
        if (ec == asio::error::operation_aborted) co_return;
        printLine(ec.message());
        // A failure of that one connection: the next is taken at once. Anything else (out
        // of descriptors and the like) would fail again at once: give the system a moment.
        if (!concernsOneConnection(ec)) co_await pause(100);
    }
}

std::optional<tcp::endpoint> listenEndpoint() {
    if (Config::serverPort < 0 || Config::serverPort > 65535) return std::nullopt;
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(Config::server_host, ec);
    if (ec) return std::nullopt;
    return tcp::endpoint{address, static_cast<unsigned short>(Config::serverPort)};
}

} // namespace

bool startListener() {
    const auto endpoint = listenEndpoint();
    if (!endpoint) return false;
    auto acceptor = std::make_shared<tcp::acceptor>(loop());
    asio::error_code ec;
    acceptor->open(endpoint->protocol(), ec);
    if (!ec) makePortExclusive(*acceptor, ec);
    if (!ec && endpoint->address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->bind(*endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    spawn("Listener", acceptConnections(std::move(acceptor)));
    return true;
}

void handleConnection(tcp::socket socket) {
    asio::error_code ec;
    if (clients < Config::maximum_clients) {
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) { // it failed before it could be admitted
            printLine(ec.message());
            return;
        }
        printLine("Connection from " + peer.address().to_string() + ":" + std::to_string(peer.port()));
        ++clients;
        spawn("Connection", serveConnection(std::make_shared<Connection>(std::move(socket))));
        return;
    }
    socket.close(ec);
    printLine("Exceso de conexiones se desconecto.");
}

} // namespace rawspool
