// The connections of the HTTP intake. Each reads one request's header with a time limit, lets
// the router decide, and only then reads a body, if the router wants one; every wait (a job's
// flush, a watched job, the next status event) is one timer the status's changes cancel.
#include "http/http_intake.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "intake/socket_options.hpp"
#include "loop/pause.hpp"

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <vector>

namespace rawspool::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using beast_http::status;

namespace {

constexpr std::size_t headerLimit = 16 * 1024;
// What a connection's read buffer holds at most: a header and a little more. A line of a
// chunked body (a chunk's size and its extensions, a trailer) must fit in it too, so that none
// grows the service's memory however long it is.
constexpr std::size_t bufferLimit = headerLimit + 4 * 1024;
// The chunk extensions a body may carry in all (they are read and ignored).
constexpr std::size_t extensionLimit = 4 * 1024;
// A request's header must come whole within this; a body may pause this long between reads.
constexpr std::chrono::seconds headerTime{10};
constexpr std::chrono::seconds bodyPause{10};
// And a body comes at this rate at least, after the first bodyPause: a body's time follows from
// its size, so that slow bodies cannot hold the connections for long.
constexpr std::uint64_t bodyFloorRate = 16 * 1024; // bytes a second
// Status events come at most this often; a comment keeps a quiet stream's client known alive.
constexpr std::chrono::milliseconds eventSpacing{200};
constexpr std::chrono::seconds eventKeepAlive{15};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string bracketed(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string peerText(const tcp::endpoint& peer) {
    return bracketed(peer.address().to_string()) + ":" + std::to_string(peer.port());
}

void refusedLine(const std::string& peer, std::string_view method, std::string_view target, unsigned code,
                 const std::string& reason) {
    const std::string_view path = target.substr(0, target.find('?'));
    printLine(std::string{texts::httpRefused} + peer + " " + std::string(method) + " " + std::string(path) + ": " +
              std::to_string(code) + " " + reason);
}

asio::awaitable<void> closeGently(beast::tcp_stream& stream);

} // namespace

struct HttpIntake::Session {
    explicit Session(tcp::socket socket)
        : stream(std::move(socket)), wake(stream.get_executor()), limit(stream.get_executor()) {}
    beast::tcp_stream stream;
    asio::steady_timer wake; // every wait of the connection; a change or the close cancels it
    // The time a request's header or a pause in its body may take. Unlike the stream's own
    // expiry it leaves the socket open, so that the 408 can still be sent.
    asio::steady_timer limit;
    bool late = false;
    bool watching = false;   // woken by the status's changes
    bool closing = false;
    std::string peer;
    std::string reached;
};

struct HttpIntake::Sessions {
    std::list<std::shared_ptr<Session>> open;
    void wakeWatchers() {
        for (const auto& session : open)
            if (session->watching) session->wake.cancel();
    }
};

HttpIntake::HttpIntake(asio::io_context& loop, const Settings& settings, Status& status, JobDesk& desk)
    : loop_(loop), settings_(settings), status_(status), desk_(desk), acceptor_(loop),
      sessions_(std::make_shared<Sessions>()) {}

HttpIntake::~HttpIntake() {
    close();
    status_.changes().listen(nullptr);
}

Result<std::string> HttpIntake::open() {
    const std::int64_t port = settings_.httpPort.value_or(-1);
    const std::string where = settings_.serverHost + std::string{texts::portPart} + std::to_string(port);
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(settings_.serverHost, ec);
    if (ec) return Failure{ec.value(), std::string{texts::httpCannotListen} + where + ": " + errorText(ec)};
    if (port < 0 || port > 65535)
        return Failure{0, std::string{texts::httpCannotListen} + where + ": the port is outside 0 to 65535"};
    AccessRules rules;
    rules.loopback = address.is_loopback();
    if (!rules.loopback && settings_.httpToken.empty())
        return Failure{0, std::string{texts::httpNeedsToken} + settings_.serverHost +
                              std::string{texts::httpNeedsTokenEnd}};
    const tcp::endpoint endpoint{address, static_cast<unsigned short>(port)};
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) ec = asErrorCode(makePortExclusive(acceptor_));
    if (!ec && address.is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return Failure{ec.value(), std::string{texts::httpCannotListen} + where + ": " + errorText(ec)};
    }
    rules.hosts = {lower(bracketed(settings_.serverHost)), "localhost"};
    if (const std::string name = asio::ip::host_name(ec); !ec && !name.empty()) rules.hosts.push_back(lower(name));
    const std::string boundPort = std::to_string(acceptor_.local_endpoint(ec).port());
    rules.port = boundPort;
    rules.origins = settings_.httpOrigins;
    rules.token = settings_.httpToken;
    router_ = std::make_unique<Router>(std::move(rules), static_cast<std::uint64_t>(std::max<std::int64_t>(settings_.httpMaxJob, 0)),
                                       RAWSPOOL_VERSION);
    status_.changes().listen([sessions = std::weak_ptr<Sessions>{sessions_}] {
        if (const auto alive = sessions.lock()) alive->wakeWatchers();
    });
    spawn(loop_, "HTTP intake", acceptConnections());
    return std::string{texts::httpListening} + settings_.serverHost + std::string{texts::portPart} + boundPort +
           std::string{texts::listeningEnd};
}

void HttpIntake::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& session : sessions_->open) {
        session->closing = true;
        session->wake.cancel();
        session->limit.cancel();
        session->stream.socket().close(ignored);
    }
}

tcp::endpoint HttpIntake::localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

asio::awaitable<void> HttpIntake::acceptConnections() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor_.is_open()) co_return;
        if (ec) {
            co_await pause(std::chrono::milliseconds{100}); // out of descriptors, say: not a busy loop
            continue;
        }
        if (sessions_->open.size() >= connectionLimit) {
            spawn(loop_, "HTTP connection", turnAway(std::move(socket)));
            continue;
        }
        auto session = std::make_shared<Session>(std::move(socket));
        session->peer = peerText(session->stream.socket().remote_endpoint(ec));
        session->reached = session->stream.socket().local_endpoint(ec).address().to_string();
        sessions_->open.push_back(session);
        spawn(loop_, "HTTP connection", serve(std::move(session)));
    }
}

// One connection too many: told so at once, unread.
asio::awaitable<void> HttpIntake::turnAway(tcp::socket socket) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    refusedLine(peerText(peer), "-", "-", 503, "too many HTTP connections");
    const Answer answer = errorAnswer(status::service_unavailable, "too many HTTP connections");
    beast_http::response<beast_http::string_body> response{answer.status, 11};
    response.set(beast_http::field::content_type, answer.contentType);
    response.set(beast_http::field::retry_after, "1");
    response.keep_alive(false);
    response.body() = answer.body;
    response.prepare_payload();
    beast::tcp_stream stream{std::move(socket)};
    stream.expires_after(headerTime);
    co_await beast_http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    co_await closeGently(stream);
}

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

beast_http::response<beast_http::string_body> responseOf(const Answer& answer, const Fields& fields, unsigned version,
                                                         bool keepAlive, bool head) {
    beast_http::response<beast_http::string_body> response{answer.status, version};
    response.set(beast_http::field::server, "rawspool");
    for (const auto& [name, value] : fields) response.set(name, value);
    for (const auto& [name, value] : answer.fields) response.set(name, value);
    if (!answer.body.empty()) response.set(beast_http::field::content_type, answer.contentType);
    if (answer.status != status::no_content) response.set(beast_http::field::cache_control, "no-store");
    response.keep_alive(keepAlive);
    response.body() = answer.body;
    response.prepare_payload();
    // A 204 has no content, and says nothing of its length (RFC 9110, 8.6).
    if (answer.status == status::no_content) response.erase(beast_http::field::content_length);
    if (head) response.body().clear();
    return response;
}

// Ends the sending side and lets what the client still sends drain a moment, unread, so that
// closing with bytes unread does not reset the connection before the client read the answer.
asio::awaitable<void> closeGently(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<unsigned char> sink(64 * 1024);
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds{2});
    while (!ec && drained < (std::size_t{4} << 20)) {
        drained += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
    stream.socket().close(ec);
}

// Waits on the session's timer until `until` or until it is cancelled.
asio::awaitable<void> sleepUntil(asio::steady_timer& timer, Clock::time_point until) {
    timer.expires_at(until);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

} // namespace

asio::awaitable<void> HttpIntake::serve(std::shared_ptr<Session> session) {
    struct Leave { // its place among the open ones, left however it ends
        std::shared_ptr<Sessions> sessions;
        std::shared_ptr<Session> session;
        ~Leave() { sessions->open.remove(session); }
    } leave{sessions_, session};
    beast::tcp_stream& stream = session->stream;
    beast::flat_buffer buffer{bufferLimit};
    const auto limitReading = [weak = std::weak_ptr<Session>{session}](Clock::time_point until) {
        const auto held = weak.lock();
        held->late = false;
        held->stream.expires_never();
        held->limit.expires_at(until);
        held->limit.async_wait([weak](const boost::system::error_code& ec) {
            const auto alive = weak.lock();
            if (ec || !alive) return;
            alive->late = true;
            boost::system::error_code ignored;
            alive->stream.socket().cancel(ignored);
        });
    };
    const auto refuse = [&](std::string_view method, std::string_view target, const Answer& answer) {
        refusedLine(session->peer, method, target, static_cast<unsigned>(answer.status), answer.refusal);
    };
    const auto send = [&](const Answer& answer, const Fields& fields, unsigned version, bool keepAlive,
                          bool head) -> asio::awaitable<bool> {
        auto response = responseOf(answer, fields, version, keepAlive, head);
        boost::system::error_code ec;
        stream.expires_after(headerTime);
        co_await beast_http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    };
    const auto fail = [&](status code, std::string text) -> asio::awaitable<void> {
        const Answer answer = errorAnswer(code, std::move(text), true);
        refuse("-", "-", answer);
        if (co_await send(answer, {}, 11, false, false)) co_await closeGently(stream);
    };
    // Queues a whole job and waits until it is queued (with a spool folder, durable): the
    // answer, or none when the service stops first (the job stays queued).
    const auto queueJob = [&](const std::string& printer,
                              std::vector<unsigned char> bytes) -> asio::awaitable<std::optional<Answer>> {
        const std::uint64_t size = bytes.size();
        struct Queued {
            bool done = false;
            std::uint64_t id = 0;
            bool kept = false;
        };
        auto queued = std::make_shared<Queued>();
        stream.expires_never();
        desk_.submit(printer, std::move(bytes), "http " + session->peer, [queued, session](std::uint64_t id, bool kept) {
            *queued = {true, id, kept};
            session->wake.cancel();
        });
        while (!queued->done && !session->closing) co_await sleepUntil(session->wake, Clock::time_point::max());
        if (!queued->done) co_return std::nullopt;
        co_return router_->created(queued->id, size, queued->kept);
    };

    while (!session->closing) {
        beast_http::request_parser<beast_http::empty_body> header;
        header.header_limit(headerLimit);
        header.body_limit(std::numeric_limits<std::uint64_t>::max()); // the router answers a length too large
        boost::system::error_code ec;
        limitReading(Clock::now() + headerTime);
        co_await beast_http::async_read_header(stream, buffer, header, asio::redirect_error(asio::use_awaitable, ec));
        session->limit.cancel();
        if (session->closing) co_return;
        if (session->late) ec = beast::error::timeout;
        if (ec) {
            // A connection kept open for more requests that sends none, or that ends, closes quietly.
            if (!header.got_some() && buffer.size() == 0) co_return;
            if (ec == beast::error::timeout) co_await fail(status::request_timeout, "the request's header took too long");
            else if (ec == beast_http::error::header_limit) co_await fail(status::request_header_fields_too_large, "the request's header is too large");
            else if (ec == beast_http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) co_return;
            else co_await fail(status::bad_request, "not an HTTP request: " + ec.message());
            co_return;
        }
        const RequestHeader& request = header.get();
        const std::string method(request.method_string());
        const std::string target(request.target());
        const bool head = request.method() == beast_http::verb::head;
        Arrival arrival;
        arrival.reachedAddress = session->reached;
        if (const auto length = header.content_length()) arrival.contentLength = *length;
        arrival.hasBody = header.chunked() || arrival.contentLength.value_or(0) > 0;
        Decision decision = router_->decide(request, arrival, desk_, WallClock::now());
        // A body left unread ends the connection after the answer.
        bool keepAlive = header.keep_alive() && !arrival.hasBody && !decision.answer.close;
        Answer answer = std::move(decision.answer);

        if (decision.next == Decision::Next::readJob) {
            if (const auto expect = request.find(beast_http::field::expect);
                expect != request.end() && beast::iequals(expect->value(), "100-continue")) {
                beast_http::response<beast_http::empty_body> goOn{status::continue_, request.version()};
                stream.expires_after(headerTime);
                co_await beast_http::async_write(stream, goOn, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            }
            std::size_t extensions = 0;
            auto chunkHeader = [&extensions](std::uint64_t, beast::string_view extension, boost::system::error_code& bad) {
                extensions += extension.size();
                if (extensions > extensionLimit) bad = beast_http::error::bad_chunk_extension;
            };
            beast_http::request_parser<beast_http::vector_body<unsigned char>> body{std::move(header)};
            body.body_limit(router_->maxJob());
            body.on_chunk_header(chunkHeader);
            const Clock::time_point bodyStart = Clock::now();
            bool tooSlow = false;
            while (!body.is_done()) {
                const auto received = static_cast<std::uint64_t>(body.get().body().size());
                const Clock::time_point byRate =
                    bodyStart + bodyPause +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(received) / static_cast<double>(bodyFloorRate)));
                const Clock::time_point byPause = Clock::now() + bodyPause;
                tooSlow = byRate < byPause;
                limitReading(std::min(byRate, byPause));
                co_await beast_http::async_read_some(stream, buffer, body, asio::redirect_error(asio::use_awaitable, ec));
                session->limit.cancel();
                if (session->closing) co_return;
                if (session->late) ec = beast::error::timeout;
                if (ec) break;
            }
            if (ec == beast_http::error::body_limit) {
                answer = errorAnswer(status::payload_too_large,
                                     "the job is larger than http_max_job, " + std::to_string(router_->maxJob()), true);
            } else if (ec == beast::error::timeout) {
                answer = errorAnswer(status::request_timeout,
                                     tooSlow ? "the job's body came slower than " + std::to_string(bodyFloorRate) +
                                                   " bytes a second"
                                             : std::string{"the job's body paused too long"},
                                     true);
            } else if (ec == beast_http::error::buffer_overflow) {
                answer = errorAnswer(status::bad_request,
                                     "a line of the chunked body is longer than " + std::to_string(bufferLimit) + " bytes",
                                     true);
            } else if (ec == beast_http::error::bad_chunk_extension && extensions > extensionLimit) {
                answer = errorAnswer(status::bad_request,
                                     "the chunks' extensions are longer than " + std::to_string(extensionLimit) + " bytes",
                                     true);
            } else if (ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message ||
                       ec == asio::error::eof) {
                // The client ended its side: the answer may still reach it.
                answer = errorAnswer(status::bad_request, "the job's body ended early", true);
            } else if (ec && ec.category() == beast_http::make_error_code(beast_http::error::bad_chunk).category()) {
                // A chunk's size that is no number, a chunk without its line end, a bad trailer.
                answer = errorAnswer(status::bad_request, "the job's chunks are not well formed: " + ec.message(), true);
            } else if (ec) {
                refusedLine(session->peer, method, target, 400, "the job's body ended early: " + ec.message());
                co_return;
            } else if (body.get().body().empty()) {
                answer = errorAnswer(status::bad_request, "an empty job", true);
            } else {
                keepAlive = body.get().keep_alive();
                auto queueing = queueJob(decision.printer, std::move(body.get().body())); // named awaitable: see worker.hpp
                std::optional<Answer> created = co_await std::move(queueing);
                if (!created) co_return; // the service stops; the job stays queued
                answer = std::move(*created);
            }
            if (!answer.refusal.empty()) keepAlive = false;
        } else if (decision.next == Decision::Next::queueJob) {
            auto queueing = queueJob(decision.printer, std::move(decision.bytes)); // named awaitable: see worker.hpp
            std::optional<Answer> created = co_await std::move(queueing);
            if (!created) co_return;
            answer = std::move(*created);
        } else if (decision.next == Decision::Next::cancelJob) {
            answer = router_->cancel(decision.job, desk_, WallClock::now());
        } else if (decision.next == Decision::Next::watchJob) {
            const Clock::time_point deadline =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(decision.seconds));
            stream.expires_never();
            session->watching = true;
            while (!session->closing && Clock::now() < deadline &&
                   !Router::jobChanged(decision.seen, desk_.job(decision.job), decision.progress))
                co_await sleepUntil(session->wake, deadline);
            session->watching = false;
            if (session->closing) co_return;
            answer = router_->jobAnswer(decision.job, desk_, WallClock::now());
        } else if (decision.next == Decision::Next::events) {
            beast_http::response<beast_http::empty_body> start{status::ok, request.version()};
            for (const auto& [name, value] : decision.fields) start.set(name, value);
            start.set(beast_http::field::content_type, "text/event-stream");
            start.set(beast_http::field::cache_control, "no-store");
            // A HEAD gets the stream's header, and no stream: the header ends its answer.
            start.keep_alive(head && keepAlive);
            beast_http::response_serializer<beast_http::empty_body> serializer{start};
            stream.expires_after(headerTime);
            co_await beast_http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
            if (head) {
                if (ec) co_return;
                if (!keepAlive) {
                    co_await closeGently(stream);
                    co_return;
                }
                continue;
            }
            std::uint64_t sent = ~std::uint64_t{0};
            Clock::time_point lastSent{};
            while (!ec && !session->closing) {
                std::string text;
                if (status_.changes().count() != sent) {
                    sent = status_.changes().count();
                    text = "event: status\ndata: " + router_->statusJson(desk_.snapshot(), WallClock::now()) + "\n\n";
                    lastSent = Clock::now();
                } else {
                    text = ": still here\n\n";
                }
                stream.expires_after(headerTime);
                co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                stream.expires_never();
                if (status_.changes().count() == sent) {
                    session->watching = true;
                    co_await sleepUntil(session->wake, Clock::now() + eventKeepAlive);
                    session->watching = false;
                }
                // Changes close together make one event.
                if (!session->closing && Clock::now() < lastSent + eventSpacing)
                    co_await sleepUntil(session->wake, lastSent + eventSpacing);
            }
            co_return;
        }

        if (!answer.refusal.empty()) refuse(method, target, answer);
        if (!co_await send(answer, decision.fields, request.version(), keepAlive, head)) co_return;
        if (!keepAlive) {
            co_await closeGently(stream);
            co_return;
        }
    }
}

} // namespace rawspool::http
