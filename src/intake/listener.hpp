// Job intake: the TCP listener and its connections. It admits at most `maximum_clients`
// connections at a time, each holding a client slot until it ends, and turns every block a
// connection delivers into one job. Clients beyond the limit wait, unread, for a free slot;
// at a stop they are read all the same.
#pragma once

#include "console/console.hpp"
#include "console/result.hpp"
#include "settings/settings.hpp"
#include "spool/job.hpp"
#include "loop/wakeup.hpp"
#include "status/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace rawspool {

class Listener {
public:
    // The clients connected and waiting are told to `status`, its printer's report; its lines
    // are printed by `lines`.
    Listener(boost::asio::io_context& loop, const PrinterSettings& settings, JobSink& jobs, PrinterReport& status,
             LinePrinter lines = {});
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Opens the listener on server_host and server_port and starts accepting; the failure,
    // when it cannot be opened (bad port, address in use or not on this computer), has the
    // reason as its text and the system's code.
    Result<> open();

    // At a stop: accepts no more, and reads every client, those waiting for a slot and those
    // the system has accepted for it too, until it has ended its input or for
    // `stopReadingTime` at most; what they sent becomes jobs, and then their connections close.
    // So no client is closed with data unread that the system has already acknowledged to it.
    boost::asio::awaitable<void> stop();
    static constexpr std::chrono::milliseconds stopReadingTime{1000};

    // Stops accepting and closes the connections it holds, without a line for each.
    void close();

    // Where it listens (a port of 0 in the settings becomes the system's choice).
    boost::asio::ip::tcp::endpoint localEndpoint() const;

private:
    class Connection;
    class ClientSlot;
    class Holding;
    // The client slots and the connections that hold them. Shared with the connections'
    // coroutines, which may outlive the listener while the loop winds down.
    struct Clients;

    boost::asio::awaitable<void> acceptConnections();
    void accepted(boost::asio::ip::tcp::socket socket);
    void admit(boost::asio::ip::tcp::socket socket);
    void admitWaiting();
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection, Holding holding);
    void endConnectionsWhoseClientHasGone();

    boost::asio::io_context& loop_;
    const PrinterSettings& settings_;
    JobSink& jobs_;
    LinePrinter lines_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<Clients> clients_;
    Wakeup slotsFreed_; // at a stop, as each client ends
    bool stopping_ = false;
    std::string lastAcceptFailure_; // told on standard error once while it repeats
};

} // namespace rawspool
