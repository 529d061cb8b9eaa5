#include "output/network_printer.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "loop/spawn.hpp"
#include "loop/wakeup.hpp"
#include "output/network_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace rawspool {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

struct NetworkPrinter::Connection {
    explicit Connection(const asio::any_io_executor& executor)
        : resolver(executor), socket(executor), watchdog(executor), ended(executor) {}

    // The data bytes the printer's system acknowledged, where the system tells. Read while
    // the socket is open; what was read last stays once it is closed.
    std::optional<std::uint64_t> acknowledged() {
        if (!base) return std::nullopt;
        if (socket.is_open())
            if (const auto now = network::acknowledged(socket); now && *now >= *base)
                acked = std::max(acked, std::min(sent, *now - *base));
        return acked;
    }

    // From `arm` to `disarm`, the socket is closed once `timeout` passes without `progress`:
    // what waits on it ends. One timer serves every wait, re-armed only when it runs out, so a
    // wait costs no timer call of its own.
    void arm(const std::shared_ptr<Connection>& self, std::chrono::milliseconds timeout) {
        timedOut = false;
        waitingSince = Clock::now();
        if (watching) return;
        watching = true;
        watch(self, *waitingSince + timeout, timeout);
    }
    void progress() { waitingSince = Clock::now(); }
    void disarm() { waitingSince.reset(); }

    static void watch(const std::shared_ptr<Connection>& self, Clock::time_point at, std::chrono::milliseconds timeout) {
        self->watchdog.expires_at(at);
        self->watchdog.async_wait([self, timeout](const boost::system::error_code& ec) {
            if (ec || !self->waitingSince) {
                self->watching = false;
                return;
            }
            if (Clock::now() < *self->waitingSince + timeout) {
                watch(self, *self->waitingSince + timeout, timeout);
                return;
            }
            self->watching = false;
            self->timedOut = true;
            self->acknowledged();
            boost::system::error_code ignored;
            self->resolver.cancel();
            self->socket.cancel(ignored); // (a close alone leaves a send under way waiting on Wine)
            self->socket.close(ignored);
        });
    }

    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer watchdog;
    std::optional<Clock::time_point> waitingSince; // a wait under way, since its last progress
    bool watching = false;                         // the watchdog's timer is armed
    bool timedOut = false;
    std::uint64_t sent = 0;            // data bytes the system took from us
    std::optional<std::uint64_t> base; // the system's count of acknowledged bytes at the start
    std::uint64_t acked = 0;
    std::function<void(std::string_view)> heard; // what the printer sends, where it is heard
    bool writing = false;   // of the service's own bytes
    bool peerEnded = false; // the printer closed its side, or the connection failed
    std::optional<boost::system::error_code> readFailure;
    Wakeup ended;
};

namespace {

// What the printer sends back is read (and dropped, unless it is heard), so that a printer that
// answers never stalls its own connection; its end is noted.
asio::awaitable<void> readBack(std::shared_ptr<NetworkPrinter::Connection> connection) {
    std::array<char, 4096> dropped;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t got = co_await connection->socket.async_read_some(asio::buffer(dropped),
                                                                            asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            if (connection->heard && got > 0) connection->heard({dropped.data(), got});
            continue;
        }
        connection->peerEnded = true;
        if (ec != asio::error::eof) connection->readFailure = ec;
        connection->ended.notify();
        co_return;
    }
}

std::string hostPort(const std::string& host, std::uint16_t port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace

std::string networkPrinterName(const std::string& host, std::int64_t port) {
    return hostPort(host, static_cast<std::uint16_t>(port));
}

NetworkPrinter::NetworkPrinter(asio::io_context& loop, std::string host, std::uint16_t port,
                               std::chrono::milliseconds timeout, StatusLanguage status,
                               std::chrono::milliseconds statusInterval)
    : loop_(loop), host_(std::move(host)), port_(port), name_(hostPort(host_, port_)),
      timeout_(std::max(timeout, std::chrono::milliseconds{1})) {
    if (auto protocol = hearing::makeProtocol(status)) {
        ear_ = std::make_unique<hearing::Ear>(
            loop.get_executor(), std::move(protocol), statusInterval, [this](std::string bytes) { sendOwn(std::move(bytes)); },
            [this](PrinterCondition condition, std::string reason) { reportCondition(condition, std::move(reason)); },
            [this] { listen(); });
        ear_->start();
    }
}

NetworkPrinter::~NetworkPrinter() {
    drop();
    stopListening();
}

void NetworkPrinter::listen() {
    if (listening_ || connection_ || host_.empty() || (ear_ && ear_->inJob())) return;
    listening_ = std::make_shared<Connection>(loop_.get_executor());
    spawn(loop_, "Network printer " + name_, hear(listening_, life_));
}

asio::awaitable<void> NetworkPrinter::hear(std::shared_ptr<Connection> connection, std::weak_ptr<int> life) {
    boost::system::error_code ec;
    connection->arm(connection, timeout_);
    const tcp::resolver::results_type found = co_await connection->resolver.async_resolve(
        host_, std::to_string(port_), asio::redirect_error(asio::use_awaitable, ec));
    if (life.expired()) co_return;
    if (!ec && !found.empty() && !connection->timedOut)
        co_await asio::async_connect(connection->socket, found, asio::redirect_error(asio::use_awaitable, ec));
    if (life.expired()) co_return;
    connection->disarm();
    connection->watchdog.cancel();
    // A printer that cannot be reached answers nothing: the ear tells that in time.
    if (ec || found.empty() || connection->timedOut || listening_ != connection) {
        boost::system::error_code ignored;
        connection->socket.close(ignored);
        if (listening_ == connection) listening_.reset();
        co_return;
    }
    connection->heard = [this](std::string_view bytes) { ear_->heard(bytes); };
    ear_->opened();
    auto reading = readBack(connection); // named awaitable: see worker.hpp
    co_await std::move(reading);
    if (life.expired()) co_return;
    if (listening_ == connection) {
        listening_.reset();
        ear_->closed();
    }
}

void NetworkPrinter::stopListening() {
    if (!listening_) return;
    const std::shared_ptr<Connection> connection = std::exchange(listening_, nullptr);
    ownBytes_.clear();
    connection->watchdog.cancel();
    boost::system::error_code ignored;
    connection->resolver.cancel();
    connection->socket.close(ignored);
    if (ear_) ear_->closed();
}

void NetworkPrinter::sendOwn(std::string bytes) {
    // The ear sends only between runs, over the connection it is heard over.
    const std::shared_ptr<Connection> connection = listening_;
    if (!connection || !connection->socket.is_open()) return;
    ownBytes_.push_back(std::move(bytes));
    if (!connection->writing) spawn(loop_, "Network printer " + name_, writeOwn(connection, life_));
}

asio::awaitable<void> NetworkPrinter::writeOwn(std::shared_ptr<Connection> connection, std::weak_ptr<int> life) {
    connection->writing = true;
    while (!life.expired() && !ownBytes_.empty() && connection->socket.is_open()) {
        const std::string bytes = std::move(ownBytes_.front());
        ownBytes_.pop_front();
        boost::system::error_code ec;
        co_await asio::async_write(connection->socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (life.expired()) co_return;
        if (ec) break; // its reader sees the end
    }
    connection->writing = false;
}

asio::awaitable<Result<bool>> NetworkPrinter::confirm() {
    auto confirming = ear_->confirm(); // named awaitable: see worker.hpp
    co_return co_await std::move(confirming);
}

Failure NetworkPrinter::failure(const char* operation, const std::string& reason, long code) const {
    std::string text = "Network printer '" + name_ + "': " + operation + " failed: " + reason;
    if (code != 0) text += " (error " + std::to_string(code) + ")";
    return Failure{code, std::move(text)};
}

void NetworkPrinter::beginning(std::uint64_t, Delivery start) {
    if (ear_) {
        // Nothing of the ear's until the run has ended; its connection goes before the run's comes.
        ear_->jobBegins();
        stopListening();
    }
    // Over a connection that holds, the job before this one was handed over whole.
    if (connection_ && !failed_) wholeJobEnds_.push_back(connection_->sent);
    acknowledged_ = start;
    unacknowledged_.clear();
    handedNext_ = start.nextPart;
    earlierJobsEnd_ = connection_ ? connection_->sent : 0;
}

// A job handed over whole is printed once the printer's system acknowledged all of it, where
// the system tells; elsewhere once the connection has ended cleanly.
std::size_t NetworkPrinter::takePrinted() {
    const std::optional<std::uint64_t> acked = acknowledgedBytes();
    std::size_t printed = 0;
    for (; acked && !wholeJobEnds_.empty() && wholeJobEnds_.front() <= *acked; ++printed) wholeJobEnds_.pop_front();
    return printed;
}

bool NetworkPrinter::documentFollowsRun() const { return network::tellsAcknowledged(); }

std::optional<std::uint64_t> NetworkPrinter::acknowledgedBytes() const {
    return connection_ ? connection_->acknowledged() : lastAcknowledged_;
}

void NetworkPrinter::update() {
    // What is known to have arrived: all of it after a clean close; else what the printer's
    // system acknowledged, where it tells; nothing of a failed connection where it does not.
    const std::optional<std::uint64_t> acked = acknowledgedBytes();
    const std::uint64_t arrived = arrivedWhole_ ? std::numeric_limits<std::uint64_t>::max() : acked.value_or(0);
    while (!unacknowledged_.empty() && unacknowledged_.front().sentEnd <= arrived) {
        acknowledged_ = {unacknowledged_.front().number + 1, unacknowledged_.front().end};
        unacknowledged_.pop_front();
    }
    if (failed_) { // the job resumes at its first part not known to have arrived
        setDelivered(acknowledged_);
        return;
    }
    // While the connection holds, the next part follows the last one written, and where the
    // system does not tell what arrived, the job's progress is what it took.
    const bool told = acked || arrivedWhole_ || unacknowledged_.empty();
    setDelivered({handedNext_, told ? acknowledged_.bytes : unacknowledged_.back().end});
}

asio::awaitable<Result<Delivery>> NetworkPrinter::send(Part part) {
    if (!connection_) {
        auto connecting = connect(); // named awaitable: see worker.hpp
        if (const Result<> connected = co_await std::move(connecting); !connected) co_return connected.failure();
    }
    auto writing = write({asio::buffer(part.bytes.get(), part.size)}); // named awaitable: see worker.hpp
    const Result<> wrote = co_await std::move(writing);
    if (!wrote) co_return lost(wrote.failure());
    handedOver(part);
    update();
    co_return delivered();
}

void NetworkPrinter::handedOver(const Part& part) {
    unacknowledged_.push_back({part.number, part.offset + part.size, connection_->sent});
    handedNext_ = part.number + 1;
}

Failure NetworkPrinter::lost(Failure failure) {
    failed_ = true;
    update();
    drop();
    return failure;
}

// The parts go over in batches, each batch's lines first, then its parts in one write: no
// hand-off per part.
asio::awaitable<Result<Delivery>> NetworkPrinter::sendRun(std::vector<Part> parts, LineOf lineOf,
                                                          std::shared_ptr<const std::atomic<bool>> halt) {
    constexpr std::size_t batchBytes = std::size_t{1} << 20;
    if (!connection_ && !parts.empty()) {
        auto connecting = connect(); // named awaitable: see worker.hpp
        if (const Result<> connected = co_await std::move(connecting); !connected) {
            print(lineOf(parts.front())); // the first part's line comes before its failure, as for one part
            co_return connected.failure();
        }
    }
    std::vector<asio::const_buffer> buffers;
    for (std::size_t first = 0; first < parts.size() && !halt->load();) {
        std::size_t end = first, bytes = 0;
        buffers.clear();
        for (; end < parts.size() && (end == first || bytes + parts[end].size <= batchBytes); ++end) {
            print(lineOf(parts[end]));
            buffers.push_back(asio::buffer(parts[end].bytes.get(), parts[end].size));
            bytes += parts[end].size;
        }
        auto writing = write(buffers); // named awaitable: see worker.hpp
        if (const Result<> wrote = co_await std::move(writing); !wrote) co_return lost(wrote.failure());
        for (; first < end; ++first) handedOver(parts[first]);
        update();
        progressed();
    }
    co_return delivered();
}

asio::awaitable<Result<>> NetworkPrinter::connect() {
    if (host_.empty()) co_return Failure{0, std::string{texts::noNetworkHost}};
    reportState(PrinterState::opening);
    auto connection = std::make_shared<Connection>(loop_.get_executor());
    const std::string waited = "no answer in " + std::to_string(timeout_.count()) + " ms";
    boost::system::error_code ec;
    connection->arm(connection, timeout_);
    const tcp::resolver::results_type found = co_await connection->resolver.async_resolve(
        host_, std::to_string(port_), asio::redirect_error(asio::use_awaitable, ec));
    connection->disarm();
    if (ec || found.empty()) {
        connection->watchdog.cancel(); // nothing of it waits on, also not a stop
        // Told once until it changes: a name that does not resolve stays so for a while.
        const std::string reason = connection->timedOut ? waited : ec ? errorText(ec) : "no address";
        Failure failed = failure("Name lookup", reason, connection->timedOut ? 0 : ec.value());
        failed.repeated = reason == lastLookupFailure_;
        lastLookupFailure_ = reason;
        co_return failed;
    }
    lastLookupFailure_.clear();
    connection->arm(connection, timeout_);
    co_await asio::async_connect(connection->socket, found, asio::redirect_error(asio::use_awaitable, ec));
    connection->disarm();
    if (ec || connection->timedOut) {
        connection->watchdog.cancel();
        boost::system::error_code ignored;
        connection->socket.close(ignored);
        if (connection->timedOut) co_return failure("Connect", waited, 0);
        co_return failure("Connect", errorText(ec), ec.value());
    }
    network::watchConnection(connection->socket, timeout_);
    // Closed, it is reset: what the system still holds of it is dropped, not sent on behind a
    // new connection that sends those parts again.
    connection->socket.set_option(asio::socket_base::linger(true, 0), ec);
    connection->base = network::acknowledged(connection->socket);
    connection_ = connection;
    failed_ = arrivedWhole_ = false;
    earlierJobsEnd_ = 0;
    wholeJobEnds_.clear();
    lastAcknowledged_.reset();
    if (ear_) connection->heard = [this](std::string_view bytes) { ear_->heard(bytes); };
    spawn(loop_, "Network printer " + name_, readBack(connection));
    reportState(PrinterState::printing);
    co_return Result<>{};
}

// A write that makes no progress for the timeout fails: a printer that stopped reading, or
// whose address stopped answering, is noticed in seconds rather than when the system gives up.
asio::awaitable<Result<>> NetworkPrinter::write(std::vector<asio::const_buffer> buffers) {
    const std::shared_ptr<Connection> connection = connection_;
    // A printer that closed its side of the connection takes nothing more over it.
    if (connection->peerEnded) {
        if (connection->readFailure) co_return failure("Write", errorText(*connection->readFailure), connection->readFailure->value());
        co_return failure("Write", "the printer closed the connection", 0);
    }
    boost::system::error_code ec;
    std::size_t counted = 0;
    // Called after each write of the system's: what it took is progress.
    const auto progress = [&connection, &counted](const boost::system::error_code& failed, std::size_t done) -> std::size_t {
        connection->sent += done - counted;
        counted = done;
        connection->progress();
        return failed ? 0 : std::size_t{1} << 20;
    };
    connection->arm(connection, timeout_);
    const std::size_t wrote = co_await asio::async_write(connection->socket, buffers, progress,
                                                         asio::redirect_error(asio::use_awaitable, ec));
    connection->disarm();
    connection->sent += wrote - counted;
    if (connection->timedOut)
        co_return failure("Write", "the printer took no data for " + std::to_string(timeout_.count()) + " ms", 0);
    if (ec) co_return failure("Write", errorText(ec), ec.value());
    co_return Result<>{};
}

asio::awaitable<Result<bool>> NetworkPrinter::closeCleanly(std::optional<std::chrono::milliseconds> most) {
    const std::shared_ptr<Connection> connection = connection_;
    boost::system::error_code ec;
    connection->socket.shutdown(tcp::socket::shutdown_send, ec);
    const Clock::time_point end = most ? Clock::now() + *most : Clock::time_point::max();
    std::uint64_t before = connection->acknowledged().value_or(0);
    // The printer closes its side once it has read everything; one that keeps its side open is
    // waited for while it still takes data.
    bool outOfTime = false;
    while (!connection->peerEnded && !ec) {
        const Clock::time_point now = Clock::now();
        if ((outOfTime = now >= end)) break;
        co_await connection->ended.waitUntil(end - now < timeout_ ? end : now + timeout_);
        if (connection->peerEnded) break;
        // Where the system does not tell, a printer that keeps its side open is waited for once.
        const std::optional<std::uint64_t> acked = connection->acknowledged();
        if (!acked || *acked >= connection->sent || *acked == before) break;
        before = *acked;
    }
    const std::optional<boost::system::error_code> failedRead = connection->readFailure;
    // Where the system does not tell what it acknowledged, all arrived unless the connection failed.
    const std::optional<std::uint64_t> acked = connection->acknowledged();
    const bool arrived = acked ? *acked >= connection->sent : !failedRead && !ec;
    arrivedWhole_ = arrived;
    failed_ = !arrived;
    update();
    drop();
    if (arrived) co_return true;
    if (ec) co_return failure("Close", errorText(ec), ec.value());
    if (failedRead) co_return failure("Close", errorText(*failedRead), failedRead->value());
    if (outOfTime) co_return failure("Close", "the printer took not all of it in " + std::to_string(most->count()) + " ms", 0);
    co_return failure("Close", "the printer took no data for " + std::to_string(timeout_.count()) + " ms", 0);
}

void NetworkPrinter::drop() {
    if (!connection_) return;
    lastAcknowledged_ = connection_->acknowledged();
    connection_->disarm();
    connection_->watchdog.cancel();
    boost::system::error_code ignored;
    connection_->socket.close(ignored);
    connection_.reset();
}

asio::awaitable<Result<bool>> NetworkPrinter::drain() {
    auto ending = endRun(); // named awaitable: see worker.hpp
    const Result<bool> ended = co_await std::move(ending);
    if (ear_) { // the run's connection is gone: the printer is heard again
        ear_->jobEnds();
        listen();
    }
    co_return ended;
}

asio::awaitable<Result<bool>> NetworkPrinter::endRun() {
    if (!connection_) {
        // The connection failed in the middle of a job (its line is told): the jobs before
        // it count as printed when the printer acknowledged all of them.
        const bool earlierArrived = failed_ && lastAcknowledged_.value_or(0) >= earlierJobsEnd_;
        failed_ = false;
        co_return earlierArrived;
    }
    auto closing = closeCleanly(std::nullopt); // named awaitable: see worker.hpp
    co_return co_await std::move(closing);
}

asio::awaitable<bool> NetworkPrinter::release(std::chrono::milliseconds most) {
    if (ear_) ear_->stop();
    stopListening();
    if (!connection_) co_return false;
    auto closing = closeCleanly(most); // named awaitable: see worker.hpp
    const Result<bool> closed = co_await std::move(closing);
    if (!closed) fail(closed.failure().text);
    co_return closed && closed.value();
}

} // namespace rawspool
