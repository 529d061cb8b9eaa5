// The connections of the HTTP intake. Each reads one request's header, lets the router decide,
// and only then reads a body, if the router wants one. Every read and write races a watchdog
// for its deadline and is cancelled when the watchdog comes first; every wait (a job's flush,
// a watched job, the next status event) is one timer the status's changes cancel. The
// operations raced against a watchdog and the session's parts are named awaitables: see
// worker.hpp.
#include "http/http_intake.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "intake/socket_options.hpp"
#include "loop/pause.hpp"
#include "loop/spawn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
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
#include <memory>
#include <optional>
#include <vector>

namespace rawspool::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using beast_http::status;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t headerLimit = 16 * 1024;
// What a connection's read buffer holds at most: a header and a little more. A line of a
// chunked body (a chunk's size and its extensions, a trailer) must fit in it too, so that none
// grows the service's memory however long it is.
constexpr std::size_t bufferLimit = headerLimit + 4 * 1024;
// The chunk extensions a body may carry in all (they are read and ignored).
constexpr std::size_t extensionLimit = 4 * 1024;
// A request's header must come whole within this; a body may pause this long between reads;
// an answer must be taken within it too.
constexpr std::chrono::seconds headerTime{10};
constexpr std::chrono::seconds bodyPause{10};
// And a body comes at this rate at least, after the first bodyPause: a body's time follows from
// its size, so that slow bodies cannot hold the connections for long.
constexpr std::uint64_t bodyFloorRate = 16 * 1024; // bytes a second
// Status events come at most this often; a comment keeps a quiet stream's client known alive.
constexpr std::chrono::milliseconds eventSpacing{200};
constexpr std::chrono::seconds eventKeepAlive{15};
// How long a closing connection drains what its client still sends, and how much at most.
constexpr std::chrono::seconds drainTime{2};
constexpr std::size_t drainLimit = std::size_t{4} << 20;

using HeaderParser = beast_http::request_parser<beast_http::empty_body>;
using BodyParser = beast_http::request_parser<beast_http::vector_body<unsigned char>>;
using Fields = std::vector<std::pair<std::string, std::string>>;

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

// Waits until `deadline`; cancelled, it ends at once.
asio::awaitable<void> watchdog(Clock::time_point deadline) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Awaits an operation beside a watchdog: what it gave when it ended in time, none when the
// deadline came first and cancelled it (it has ended then too, with a cancelled one's error).
asio::awaitable<std::optional<std::size_t>> within(Clock::time_point deadline, asio::awaitable<std::size_t> operation) {
    auto racing = std::move(operation) || watchdog(deadline);
    const auto first = co_await std::move(racing);
    if (first.index() != 0) co_return std::nullopt;
    co_return std::get<0>(first);
}

// Waits on the session's timer until `until` or until it is cancelled.
asio::awaitable<void> sleepUntil(asio::steady_timer& timer, Clock::time_point until) {
    timer.expires_at(until);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Writes a whole message, or fails: false when the client did not take it in time.
template <typename Message>
asio::awaitable<bool> writeInTime(tcp::socket& socket, Message& message) {
    boost::system::error_code ec;
    auto writing = within(Clock::now() + headerTime,
                          beast_http::async_write(socket, message, asio::redirect_error(asio::use_awaitable, ec)));
    const std::optional<std::size_t> wrote = co_await std::move(writing);
    co_return wrote && !ec;
}

// Ends the sending side and lets what the client still sends drain a moment, unread, so that
// closing with bytes unread does not reset the connection before the client read the answer.
asio::awaitable<void> closeGently(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<unsigned char> sink(64 * 1024);
    std::size_t drained = 0;
    const Clock::time_point until = Clock::now() + drainTime;
    while (!ec && drained < drainLimit) {
        auto reading = within(until, socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec)));
        const std::optional<std::size_t> got = co_await std::move(reading);
        if (!got) break;
        drained += *got;
    }
    socket.close(ec);
}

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

// How a job's body read ended.
struct BodyRead {
    boost::system::error_code error;
    bool tooSlow = false;       // the deadline that came was the floor rate's, not the pause's
    std::size_t extensions = 0; // the chunk extensions' bytes so far
};

// The refusal a body read earns, if any: none when the body came whole and is not empty, or
// when the connection broke so that no answer can reach the client.
std::optional<Answer> bodyRefusal(const BodyRead& read, const BodyParser& body, std::uint64_t maxJob) {
    const boost::system::error_code& ec = read.error;
    if (ec == beast_http::error::body_limit)
        return errorAnswer(status::payload_too_large, "the job is larger than http_max_job, " + std::to_string(maxJob), true);
    if (ec == beast::error::timeout)
        return errorAnswer(status::request_timeout,
                           read.tooSlow ? "the job's body came slower than " + std::to_string(bodyFloorRate) + " bytes a second"
                                        : std::string{"the job's body paused too long"},
                           true);
    if (ec == beast_http::error::buffer_overflow)
        return errorAnswer(status::bad_request,
                           "a line of the chunked body is longer than " + std::to_string(bufferLimit) + " bytes", true);
    if (ec == beast_http::error::bad_chunk_extension && read.extensions > extensionLimit)
        return errorAnswer(status::bad_request,
                           "the chunks' extensions are longer than " + std::to_string(extensionLimit) + " bytes", true);
    // The client ended its side: the answer may still reach it.
    if (ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message || ec == asio::error::eof)
        return errorAnswer(status::bad_request, "the job's body ended early", true);
    // A chunk's size that is no number, a chunk without its line end, a bad trailer.
    if (ec && ec.category() == beast_http::make_error_code(beast_http::error::bad_chunk).category())
        return errorAnswer(status::bad_request, "the job's chunks are not well formed: " + ec.message(), true);
    if (ec) return std::nullopt;
    if (body.get().body().empty()) return errorAnswer(status::bad_request, "an empty job", true);
    return std::nullopt;
}

} // namespace

// One connection: its requests one after another, each read, decided, then done.
struct HttpIntake::Session : std::enable_shared_from_this<HttpIntake::Session> {
    Session(tcp::socket connection, const Router& decider, JobDesk& jobs, Status& reports)
        : socket(std::move(connection)), wake(socket.get_executor()), router(decider), desk(jobs), serviceStatus(reports) {}

    // The request in hand, as the answer to it needs it.
    struct Request {
        std::string method;
        std::string target;
        unsigned version = 11;
        bool head = false;
        bool keepAlive = false; // the connection may stay for the next request
    };
    // What a request leaves to send; none: the connection ends without one.
    struct Reply {
        Answer answer;
        bool keepAlive = false;
    };

    asio::awaitable<bool> readHeader(HeaderParser& header);
    asio::awaitable<bool> respond(HeaderParser& header);
    asio::awaitable<bool> reply(const Request& request, std::optional<Reply> reply, const Fields& fields);
    asio::awaitable<std::optional<Reply>> takeJob(HeaderParser& header, const Request& request, const Decision& decision);
    asio::awaitable<bool> continueIfAsked(const RequestHeader& request);
    asio::awaitable<void> readBody(BodyParser& body, BodyRead& read);
    asio::awaitable<std::optional<Answer>> queue(const std::string& printer, std::vector<unsigned char> bytes);
    asio::awaitable<std::optional<Reply>> watchJob(const Decision& decision, bool keepAlive);
    asio::awaitable<bool> streamEvents(const Request& request, const Decision& decision);
    asio::awaitable<void> fail(status code, std::string text);

    tcp::socket socket;
    beast::flat_buffer buffer{bufferLimit};
    asio::steady_timer wake; // every wait of the connection; a change or the close cancels it
    const Router& router;
    JobDesk& desk;
    Status& serviceStatus;
    bool watching = false; // woken by the status's changes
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
        session->socket.close(ignored);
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
        auto session = std::make_shared<Session>(std::move(socket), *router_, desk_, status_);
        session->peer = peerText(session->socket.remote_endpoint(ec));
        session->reached = session->socket.local_endpoint(ec).address().to_string();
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
    auto writing = writeInTime(socket, response);
    co_await std::move(writing);
    auto ending = closeGently(socket);
    co_await std::move(ending);
}

asio::awaitable<void> HttpIntake::serve(std::shared_ptr<Session> session) {
    struct Leave { // its place among the open ones, left however it ends
        std::shared_ptr<Sessions> sessions;
        std::shared_ptr<Session> session;
        ~Leave() { sessions->open.remove(session); }
    } leave{sessions_, session};
    for (bool more = true; more && !session->closing;) {
        HeaderParser header;
        auto reading = session->readHeader(header);
        if (!co_await std::move(reading)) co_return;
        auto responding = session->respond(header);
        more = co_await std::move(responding);
    }
}

// The next request's header: false when the connection ends instead (after the answer that
// says why, when one is due; a connection kept for more requests that sends none, or that
// ends, closes quietly).
asio::awaitable<bool> HttpIntake::Session::readHeader(HeaderParser& header) {
    header.header_limit(headerLimit);
    header.body_limit(std::numeric_limits<std::uint64_t>::max()); // the router answers a length too large
    boost::system::error_code ec;
    auto reading = within(Clock::now() + headerTime,
                          beast_http::async_read_header(socket, buffer, header, asio::redirect_error(asio::use_awaitable, ec)));
    if (!co_await std::move(reading)) ec = beast::error::timeout;
    if (closing) co_return false;
    if (!ec) co_return true;
    if (!header.got_some() && buffer.size() == 0) co_return false;
    if (ec == beast::error::timeout) {
        auto failing = fail(status::request_timeout, "the request's header took too long");
        co_await std::move(failing);
    } else if (ec == beast_http::error::header_limit) {
        auto failing = fail(status::request_header_fields_too_large, "the request's header is too large");
        co_await std::move(failing);
    } else if (ec != beast_http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset) {
        auto failing = fail(status::bad_request, "not an HTTP request: " + ec.message());
        co_await std::move(failing);
    }
    co_return false;
}

// Decides the request and does what the decision says: false when the connection ends.
asio::awaitable<bool> HttpIntake::Session::respond(HeaderParser& header) {
    const RequestHeader& asked = header.get();
    Arrival arrival;
    arrival.reachedAddress = reached;
    if (const auto length = header.content_length()) arrival.contentLength = *length;
    arrival.hasBody = header.chunked() || arrival.contentLength.value_or(0) > 0;
    Decision decision = router.decide(asked, arrival, desk, WallClock::now());
    // A body left unread ends the connection after the answer.
    const Request request{std::string(asked.method_string()), std::string(asked.target()), asked.version(),
                          asked.method() == beast_http::verb::head,
                          header.keep_alive() && !arrival.hasBody && !decision.answer.close};
    std::optional<Reply> answer;
    switch (decision.next) {
    case Decision::Next::answer: answer = Reply{std::move(decision.answer), request.keepAlive}; break;
    case Decision::Next::cancelJob:
        answer = Reply{router.cancel(decision.job, desk, WallClock::now()), request.keepAlive};
        break;
    case Decision::Next::readJob: {
        auto taking = takeJob(header, request, decision);
        answer = co_await std::move(taking);
        break;
    }
    case Decision::Next::queueJob: { // a whole job the router made (a test page)
        auto queueing = queue(decision.printer, std::move(decision.bytes));
        std::optional<Answer> created = co_await std::move(queueing);
        if (!created) co_return false; // the service stops; the job stays queued
        answer = Reply{std::move(*created), request.keepAlive};
        break;
    }
    case Decision::Next::watchJob: {
        auto polling = watchJob(decision, request.keepAlive);
        answer = co_await std::move(polling);
        break;
    }
    case Decision::Next::events: {
        auto streaming = streamEvents(request, decision);
        co_return co_await std::move(streaming);
    }
    }
    auto replying = reply(request, std::move(answer), decision.fields);
    co_return co_await std::move(replying);
}

// Sends the answer, with its refusal's line: false when the connection ends.
asio::awaitable<bool> HttpIntake::Session::reply(const Request& request, std::optional<Reply> done, const Fields& fields) {
    if (!done) co_return false;
    const Answer& answer = done->answer;
    if (!answer.refusal.empty())
        refusedLine(peer, request.method, request.target, static_cast<unsigned>(answer.status), answer.refusal);
    auto response = responseOf(answer, fields, request.version, done->keepAlive, request.head);
    auto writing = writeInTime(socket, response);
    if (!co_await std::move(writing)) co_return false;
    if (done->keepAlive) co_return true;
    auto ending = closeGently(socket);
    co_await std::move(ending);
    co_return false;
}

// A request the connection cannot go on from: its answer, and the end.
asio::awaitable<void> HttpIntake::Session::fail(status code, std::string text) {
    const Answer answer = errorAnswer(code, std::move(text), true);
    refusedLine(peer, "-", "-", static_cast<unsigned>(answer.status), answer.refusal);
    auto response = responseOf(answer, {}, 11, false, false);
    auto writing = writeInTime(socket, response);
    if (!co_await std::move(writing)) co_return;
    auto ending = closeGently(socket);
    co_await std::move(ending);
}

// A job's body, read and queued: its answer (201, or the refusal that also ends the
// connection), or none when the connection broke or the service stops.
asio::awaitable<std::optional<HttpIntake::Session::Reply>>
HttpIntake::Session::takeJob(HeaderParser& header, const Request& request, const Decision& decision) {
    auto continuing = continueIfAsked(header.get());
    if (!co_await std::move(continuing)) co_return std::nullopt;
    BodyRead read;
    auto chunkHeader = [&read](std::uint64_t, beast::string_view extension, boost::system::error_code& bad) {
        read.extensions += extension.size();
        if (read.extensions > extensionLimit) bad = beast_http::error::bad_chunk_extension;
    };
    BodyParser body{std::move(header)};
    body.body_limit(router.maxJob());
    body.on_chunk_header(chunkHeader);
    auto reading = readBody(body, read);
    co_await std::move(reading);
    if (closing) co_return std::nullopt;
    if (std::optional<Answer> refusal = bodyRefusal(read, body, router.maxJob())) co_return Reply{std::move(*refusal), false};
    if (read.error) {
        refusedLine(peer, request.method, request.target, 400, "the job's body ended early: " + read.error.message());
        co_return std::nullopt;
    }
    const bool keepAlive = body.get().keep_alive();
    auto queueing = queue(decision.printer, std::move(body.get().body()));
    std::optional<Answer> created = co_await std::move(queueing);
    if (!created) co_return std::nullopt;
    co_return Reply{std::move(*created), keepAlive};
}

// Says "100 Continue" when the client waits for it before its body: false when it cannot be said.
asio::awaitable<bool> HttpIntake::Session::continueIfAsked(const RequestHeader& request) {
    const auto expect = request.find(beast_http::field::expect);
    if (expect == request.end() || !beast::iequals(expect->value(), "100-continue")) co_return true;
    beast_http::response<beast_http::empty_body> goOn{status::continue_, request.version()};
    auto writing = writeInTime(socket, goOn);
    co_return co_await std::move(writing);
}

// Reads the body whole, each read with its deadline: the next pause's end, or sooner where the
// floor rate says the body should have come by then.
asio::awaitable<void> HttpIntake::Session::readBody(BodyParser& body, BodyRead& read) {
    const Clock::time_point start = Clock::now();
    while (!body.is_done()) {
        const auto received = static_cast<double>(body.get().body().size());
        const Clock::time_point byRate =
            start + bodyPause +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(received / bodyFloorRate));
        const Clock::time_point byPause = Clock::now() + bodyPause;
        read.tooSlow = byRate < byPause;
        auto reading = within(std::min(byRate, byPause),
                              beast_http::async_read_some(socket, buffer, body, asio::redirect_error(asio::use_awaitable, read.error)));
        if (!co_await std::move(reading)) read.error = beast::error::timeout;
        if (read.error || closing) co_return;
    }
}

// Hands the job to its printer and waits until it is queued: the answer that says so, or none
// when the service stops first (the job stays queued).
asio::awaitable<std::optional<Answer>> HttpIntake::Session::queue(const std::string& printer,
                                                                  std::vector<unsigned char> bytes) {
    struct Queued {
        bool done = false;
        std::uint64_t id = 0;
        bool kept = false;
    };
    auto queued = std::make_shared<Queued>();
    const std::uint64_t size = bytes.size();
    // The session may be gone by the time the job is queued (the service stopped meanwhile).
    desk.submit(printer, std::move(bytes), "http " + peer, [queued, self = weak_from_this()](std::uint64_t id, bool kept) {
        *queued = {true, id, kept};
        if (const auto alive = self.lock()) alive->wake.cancel();
    });
    while (!queued->done && !closing) co_await sleepUntil(wake, Clock::time_point::max());
    if (!queued->done) co_return std::nullopt;
    co_return router.created(queued->id, size, queued->kept);
}

// The long poll: the job's answer once it changed or the time asked for is up; none when the
// service stops first.
asio::awaitable<std::optional<HttpIntake::Session::Reply>> HttpIntake::Session::watchJob(const Decision& decision,
                                                                                         bool keepAlive) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(decision.seconds));
    watching = true;
    while (!closing && Clock::now() < deadline && !Router::jobChanged(decision.seen, desk.job(decision.job), decision.progress))
        co_await sleepUntil(wake, deadline);
    watching = false;
    if (closing) co_return std::nullopt;
    co_return Reply{router.jobAnswer(decision.job, desk, WallClock::now()), keepAlive};
}

// The event stream: the status at once and at each change (changes close together make one
// event), a comment when it has been quiet a while; it ends with the connection. A HEAD gets
// the stream's header, and no stream: the header ends its answer. False when the connection ends.
asio::awaitable<bool> HttpIntake::Session::streamEvents(const Request& request, const Decision& decision) {
    beast_http::response<beast_http::empty_body> start{status::ok, request.version};
    for (const auto& [name, value] : decision.fields) start.set(name, value);
    start.set(beast_http::field::content_type, "text/event-stream");
    start.set(beast_http::field::cache_control, "no-store");
    start.keep_alive(request.head && request.keepAlive);
    beast_http::response_serializer<beast_http::empty_body> serializer{start};
    boost::system::error_code ec;
    auto starting = within(Clock::now() + headerTime,
                           beast_http::async_write_header(socket, serializer, asio::redirect_error(asio::use_awaitable, ec)));
    if (!co_await std::move(starting)) ec = beast::error::timeout;
    if (request.head) {
        if (ec) co_return false;
        if (request.keepAlive) co_return true;
        auto ending = closeGently(socket);
        co_await std::move(ending);
        co_return false;
    }
    std::uint64_t sent = ~std::uint64_t{0};
    Clock::time_point lastSent{};
    while (!ec && !closing) {
        std::string text = ": still here\n\n";
        if (serviceStatus.changes().count() != sent) {
            sent = serviceStatus.changes().count();
            text = "event: status\ndata: " + router.statusJson(desk.snapshot(), WallClock::now()) + "\n\n";
            lastSent = Clock::now();
        }
        auto writing = within(Clock::now() + headerTime,
                              asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec)));
        if (!co_await std::move(writing) || ec) break;
        if (serviceStatus.changes().count() == sent) {
            watching = true;
            co_await sleepUntil(wake, Clock::now() + eventKeepAlive);
            watching = false;
        }
        if (!closing && Clock::now() < lastSent + eventSpacing) co_await sleepUntil(wake, lastSent + eventSpacing);
    }
    co_return false;
}

} // namespace rawspool::http
