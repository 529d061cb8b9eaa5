// The listener and the connections. Every block read from a client becomes one job, read
// straight into the job's own buffer; reading never waits for the queue, only for the spool
// folder's flush when too much waits for it.
#include "intake/listener.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "intake/socket_options.hpp"
#include "loop/pause.hpp"
#include "loop/spawn.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rawspool {

using boost::asio::ip::tcp;

struct Listener::Clients {
    std::int64_t count = 0;                      // slots held by admitted connections
    std::list<std::shared_ptr<Connection>> held; // admitted connections, oldest first
    std::deque<tcp::socket> waiting;             // accepted, not yet admitted, oldest first
    std::uint64_t lastClient = 0;                // numbers the admitted connections
    std::function<void()> slotFreed;             // called as a slot is freed, while open
    PrinterReport* status = nullptr;             // told the counts, while open

    void report() const {
        if (status) status->setClients(static_cast<std::size_t>(count), waiting.size());
    }
};

// A client slot, given back when the guard goes, however the connection ends.
class Listener::ClientSlot {
public:
    explicit ClientSlot(std::shared_ptr<Clients> clients) : clients_(std::move(clients)) {
        ++clients_->count;
        clients_->report();
    }
    ClientSlot(ClientSlot&& other) noexcept = default;
    ClientSlot(const ClientSlot&) = delete;
    ClientSlot& operator=(const ClientSlot&) = delete;
    ClientSlot& operator=(ClientSlot&&) = delete;
    ~ClientSlot() {
        if (!clients_) return;
        --clients_->count;
        clients_->report();
        if (clients_->slotFreed) clients_->slotFreed();
    }

private:
    std::shared_ptr<Clients> clients_;
};

// One admitted connection. Its coroutine waits for bytes and reads them; when a new client
// arrives at the limit, the listener also reads what the held connections have received, so
// a client that has already sent its receipt and gone gives its slot back before the decision.
class Listener::Connection {
public:
    Connection(tcp::socket socket, JobSink& jobs, ClientSlot slot, std::uint64_t client, LinePrinter lines,
               std::string from)
        : socket_(std::move(socket)), jobs_(jobs), slot_(std::move(slot)), client_(client), lines_(std::move(lines)),
          from_(std::move(from)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { release(); } // also when its coroutine failed

    tcp::socket& socket() { return socket_; }
    bool ended() const { return !slot_; }

    // Reads one block if one is waiting; ends the connection at the end of its input or at a
    // failure. True when nothing was waiting.
    bool readOnce() {
        boost::system::error_code ec;
        PrintJob job = readBlock(ec);
        if (job.size > 0) {
            job.client = client_;
            job.from = from_;
            jobs_.add(std::move(job));
        }
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return true;
        if (ec) end(ec);
        return false;
    }

    // Everything received so far becomes jobs (unless the sink holds reading back).
    void takeReceived() {
        while (!ended() && !jobs_.holdsReading() && !readOnce()) {
        }
    }

    // Closes it without a line, as at a stop.
    void drop() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        release();
    }

    void end(const boost::system::error_code& ec) {
        if (ended()) return;
        if (ec != boost::asio::error::eof) lines_(errorText(ec));
        lines_(texts::clientLeft);
        boost::system::error_code ignored;
        socket_.close(ignored);
        release();
    }

private:
    // One block: everything the socket holds now. Empty when the input has ended or failed.
    PrintJob readBlock(boost::system::error_code& ec) {
        const std::size_t waiting = std::min(socket_.available(ec), jobs_.largestBlock());
        if (ec) return {};
        if (waiting > 0) {
            PrintJob job = jobs_.newJob(waiting);
            job.size = socket_.read_some(boost::asio::buffer(job.bytes.get(), waiting), ec);
            return job;
        }
        // Nothing counted as waiting: the end of the input, an error, or bytes that arrived
        // just now. A read tells which.
        unsigned char probe[4096];
        const std::size_t got = socket_.read_some(boost::asio::buffer(probe), ec);
        if (got == 0) return {};
        PrintJob job = jobs_.newJob(got);
        std::copy(probe, probe + got, job.bytes.get());
        return job;
    }

    void release() {
        if (ended()) return;
        jobs_.clientEnded(client_);
        slot_.reset();
    }

    tcp::socket socket_;
    JobSink& jobs_;
    std::optional<ClientSlot> slot_;
    std::uint64_t client_;
    LinePrinter lines_; // its own, as its coroutine may outlive the listener
    std::string from_;
};

namespace {

// Clients beyond the limit wait, unread, up to this many; more are turned away.
constexpr std::size_t waitingLimit = 64;

std::string familyName(const boost::asio::ip::address& address) {
    return address.is_v4() ? "IPv4" : "IPv6";
}

std::string peerText(const tcp::endpoint& peer) {
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

} // namespace

// A connection's place among the held ones, from its admission on, left however its
// coroutine ends.
class Listener::Holding {
public:
    Holding(std::shared_ptr<Clients> clients, std::shared_ptr<Connection> connection)
        : clients_(std::move(clients)), place_(clients_->held.insert(clients_->held.end(), std::move(connection))) {}
    Holding(Holding&& other) noexcept : clients_(std::move(other.clients_)), place_(other.place_) {}
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    Holding& operator=(Holding&&) = delete;
    ~Holding() {
        if (clients_) clients_->held.erase(place_);
    }

private:
    std::shared_ptr<Clients> clients_;
    std::list<std::shared_ptr<Connection>>::iterator place_;
};

Listener::Listener(boost::asio::io_context& loop, const PrinterSettings& settings, JobSink& jobs, PrinterReport& status,
                   LinePrinter lines)
    : loop_(loop), settings_(settings), jobs_(jobs), lines_(std::move(lines)), acceptor_(loop),
      clients_(std::make_shared<Clients>()), slotsFreed_(loop.get_executor()) {
    clients_->status = &status;
}

Result<> Listener::open() {
    const std::string port = std::to_string(settings_.serverPort);
    if (settings_.serverPort < 0 || settings_.serverPort > 65535)
        return Failure{0, "port " + port + " is outside 0 to 65535"};
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(settings_.serverHost, ec);
    if (ec) return Failure{ec.value(), settings_.serverHost + " is not an IP address: " + errorText(ec)};
    const tcp::endpoint endpoint{address, static_cast<unsigned short>(settings_.serverPort)};
    const char* step = "open";
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) ec = asErrorCode(makePortExclusive(acceptor_));
    if (!ec && endpoint.address().is_v6()) acceptor_.set_option(boost::asio::ip::v6_only(false), ec);
    if (!ec) {
        step = "bind";
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        step = "listen";
        acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        std::string reason;
        switch (listenFailureOf(ec)) {
        case ListenFailure::portInUse:
            reason = "port " + port + " is in use by another program (" + errorText(ec) + ")";
            break;
        case ListenFailure::notLocal:
            reason = settings_.serverHost + " is not an address of this computer (" + errorText(ec) + ")";
            break;
        case ListenFailure::other: reason = std::string(step) + ": " + errorText(ec); break;
        }
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return Failure{ec.value(), std::move(reason)};
    }
    // A freed slot goes to the oldest waiting client once the work at hand is done.
    clients_->slotFreed = [this] {
        if (clients_->waiting.empty()) return;
        boost::asio::post(loop_, [clients = std::weak_ptr<Clients>{clients_}, this] {
            if (const auto alive = clients.lock(); alive && alive->slotFreed) admitWaiting();
        });
    };
    spawn(loop_, lines_.prefix() + "Listener", acceptConnections());
    return {};
}

boost::asio::awaitable<void> Listener::stop() {
    // A waiting client has been told by its system that what it sent arrived (most receipt
    // libraries then report success), and so has one the system has accepted for the listener
    // and not yet handed over: each is admitted now, past the limit, and read like the others.
    // Each connection is read until its client ends its input (most have sent and closed), or
    // until the time is up for those that hold their connection.
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.non_blocking(true, ec);
    while (!ec) {
        tcp::socket socket = acceptor_.accept(ec);
        if (!ec) clients_->waiting.push_back(std::move(socket));
    }
    acceptor_.close(ec);
    clients_->slotFreed = [this] { slotsFreed_.notify(); };
    while (!clients_->waiting.empty()) {
        tcp::socket socket = std::move(clients_->waiting.front());
        clients_->waiting.pop_front();
        clients_->report();
        admit(std::move(socket));
    }
    const Clock::time_point until = Clock::now() + stopReadingTime;
    while (clients_->count > 0 && Clock::now() < until) co_await slotsFreed_.waitUntil(until);
    endConnectionsWhoseClientHasGone(); // what came last
    close();
}

void Listener::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    clients_->slotFreed = nullptr;
    for (tcp::socket& socket : clients_->waiting) socket.close(ignored);
    clients_->waiting.clear();
    clients_->report();
    for (const auto& connection : clients_->held) connection->drop();
}

// The connections end with it, while the sink and the status they tell are still there.
Listener::~Listener() {
    close();
    clients_->status = nullptr;
}

tcp::endpoint Listener::localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

boost::asio::awaitable<void> Listener::acceptConnections() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (!ec) {
            lastAcceptFailure_.clear();
            try {
                accepted(std::move(socket));
            } catch (const std::exception&) {
                // That connection is lost; the listener goes on.
                reportUnexpected(lines_.prefix() + "Connection", std::current_exception());
            }
            continue;
        }
        if (ec == boost::asio::error::operation_aborted) co_return;
        lines_(errorText(ec));
        // The line says what the system said, but not of what: the printer's last error and
        // standard error (once while it repeats) say which port, with the system's code.
        const std::string said = "Accept on " + settings_.serverHost + std::string{texts::portPart} +
                                 std::to_string(settings_.serverPort) + " failed: " + errorText(ec) + " (error " +
                                 std::to_string(ec.value()) + ")";
        clients_->status->failed(said);
        if (said != lastAcceptFailure_) printError(lines_.prefix() + said);
        lastAcceptFailure_ = said;
        // A failure of that one connection: the next is taken at once. Anything else (out
        // of descriptors and the like) would fail again at once: give the system a moment.
        if (!concernsOneConnection(ec)) co_await pause(std::chrono::milliseconds{100});
    }
}

void Listener::accepted(tcp::socket socket) {
    if (stopping_) { // accepted just before the stop: read like the waiting ones
        admit(std::move(socket));
        return;
    }
    // A client that has sent and gone may not have been seen to go yet: look before counting.
    if (clients_->count >= settings_.maximumClients) {
        endConnectionsWhoseClientHasGone();
        admitWaiting();
    }
    boost::system::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (!ec)
        lines_(std::string{texts::localAddress} + local.address().to_string() + " (" +
                  familyName(local.address()) + ")");
    if (clients_->count < settings_.maximumClients && clients_->waiting.empty()) {
        admit(std::move(socket));
        return;
    }
    // Over the limit: the client waits its turn, unread, while there is room.
    if (settings_.maximumClients <= 0 || clients_->waiting.size() >= waitingLimit) {
        socket.close(ec);
        lines_(texts::tooManyClients);
        return;
    }
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) { // it failed before it could wait
        lines_(errorText(ec));
        return;
    }
    lines_(std::string{texts::waitingForSlot} + peerText(peer));
    clients_->waiting.push_back(std::move(socket));
    clients_->report();
}

void Listener::admitWaiting() {
    while (clients_->count < settings_.maximumClients && !clients_->waiting.empty()) {
        tcp::socket socket = std::move(clients_->waiting.front());
        clients_->waiting.pop_front();
        clients_->report();
        admit(std::move(socket));
    }
}

void Listener::admit(tcp::socket socket) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) { // it failed before it could be admitted
        lines_(errorText(ec));
        return;
    }
    lines_(std::string{texts::connectionFrom} + peerText(peer));
    jobs_.clientAdmitted();
    auto connection =
        std::make_shared<Connection>(std::move(socket), jobs_, ClientSlot{clients_}, ++clients_->lastClient, lines_,
                                     peerText(peer));
    // Held at once: the next client's look at the held ones sees it even before its coroutine runs.
    Holding holding{clients_, connection};
    spawn(loop_, lines_.prefix() + "Connection", serve(std::move(connection), std::move(holding)));
}

boost::asio::awaitable<void> Listener::serve(std::shared_ptr<Connection> connection, [[maybe_unused]] Holding holding) {
    boost::system::error_code ec;
    connection->socket().non_blocking(true, ec); // a read after a wake-up with nothing to read must not block
    while (!ec && !connection->ended()) {
        co_await connection->socket().async_wait(tcp::socket::wait_read,
                                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // While the sink holds reading back, what the client sends waits in the system's buffers.
        while (!ec && !connection->ended() && jobs_.holdsReading()) co_await jobs_.readingResumes();
        if (connection->ended()) co_return; // ended by the listener while this waited
        if (!ec) connection->readOnce();
    }
    if (ec) connection->end(ec);
}

void Listener::endConnectionsWhoseClientHasGone() {
    // Copied first: a connection that ends is taken off the list when its coroutine resumes,
    // but a job's "Add" line may be all that happens here.
    const std::vector<std::shared_ptr<Connection>> connections(clients_->held.begin(), clients_->held.end());
    for (const auto& connection : connections) connection->takeReceived();
}

} // namespace rawspool
