// The cloud link's HTTP client: one server, one connection kept between requests, TLS by the
// platform's own library (OpenSSL through Boost.Beast on POSIX, WinHTTP on Windows). The
// server's certificate is checked against the system's store, and `caFile` where one is set,
// and against the URL's host; a certificate that does not check fails the request with its
// reason. (Platform code.)
#pragma once

#include "cloud/protocol.hpp"
#include "console/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rawspool::cloud {

struct Request {
    std::string method; // POST, GET or DELETE
    std::string target; // the path and query
    std::string contentType;
    std::string body;
};

struct Response {
    int status = 0;
    std::string contentType;
    std::vector<unsigned char> body;
};

struct ClientOptions {
    std::string caFile;        // trusted beside the system's store; empty: none
    std::string authorization; // the Authorization field; empty: none
    std::size_t largestBody = std::size_t{64} << 20;
    std::chrono::milliseconds timeout{30000}; // at each step: the connection, each request
};

class HttpsClient {
public:
    virtual ~HttpsClient() = default;
    // One request: its answer, or the failure worded for a console line. A status that is not
    // 2xx is an answer, not a failure; a body larger than `largestBody` is a failure.
    virtual boost::asio::awaitable<Result<Response>> send(const Request& request) = 0;
    // Ends the request in flight (at a stop) and the connection.
    virtual void cancel() = 0;
};

// With a failure when the client cannot be set up (a CA file that does not read).
Result<std::unique_ptr<HttpsClient>> makeHttpsClient(boost::asio::io_context& loop, const ServerUrl& url,
                                                     const ClientOptions& options);

// The text of a failure whose body was too large, so that the link can tell it apart.
inline constexpr std::string_view bodyTooLarge = "the job is larger than the service takes";

} // namespace rawspool::cloud
