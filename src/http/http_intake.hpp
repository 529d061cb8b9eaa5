// The HTTP intake: a listener on server_host and http_port whose connections Beast reads;
// the router decides each request, the connection does what it says (reads a job's body,
// watches a job, streams the status). Off unless http_port is set.
#pragma once

#include "console/result.hpp"
#include "http/routes.hpp"
#include "settings/settings.hpp"
#include "status/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <list>
#include <memory>
#include <string>

namespace rawspool::http {

class HttpIntake {
public:
    HttpIntake(boost::asio::io_context& loop, const Settings& settings, Status& status, JobDesk& desk);
    HttpIntake(const HttpIntake&) = delete;
    HttpIntake& operator=(const HttpIntake&) = delete;
    ~HttpIntake();

    // Opens it and starts accepting: the line that says where it listens, or the failure whose
    // text is the one line that says why it does not start.
    Result<std::string> open();

    // Stops accepting and ends every connection (a job whose body was read still queues).
    void close();

    boost::asio::ip::tcp::endpoint localEndpoint() const;

    // The most connections open at once; more get 503.
    static constexpr std::size_t connectionLimit = 64;

private:
    struct Session;
    struct Sessions;

    boost::asio::awaitable<void> acceptConnections();
    boost::asio::awaitable<void> serve(std::shared_ptr<Session> session);
    boost::asio::awaitable<void> turnAway(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& loop_;
    const Settings& settings_;
    Status& status_;
    JobDesk& desk_;
    std::unique_ptr<Router> router_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<Sessions> sessions_;
};

} // namespace rawspool::http
