#include "cloud/https_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <optional>

namespace rawspool::cloud {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

std::string reasonOf(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (ec == asio::error::operation_aborted) return "cancelled";
    if (ec == beast::error::timeout) return "no answer in time";
    return text;
}

class BeastClient final : public HttpsClient {
public:
    BeastClient(asio::io_context& loop, ServerUrl url, ClientOptions options, std::optional<ssl::context> tls)
        : loop_(loop), url_(std::move(url)), options_(std::move(options)), tls_(std::move(tls)) {}

    asio::awaitable<Result<Response>> send(const Request& request) override {
        // A kept connection the server has closed meanwhile fails at once: one more try on a
        // new one.
        const bool reused = connected_;
        auto trying = once(request); // named awaitable: see worker.hpp
        Result<Response> answer = co_await std::move(trying);
        if (!answer && reused && !cancelled_) {
            close();
            auto retrying = once(request);
            answer = co_await std::move(retrying);
        }
        cancelled_ = false;
        co_return answer;
    }

    // The streams stay: an operation in flight completes on them (aborted), and the request's
    // own failure lets them go.
    void cancel() override {
        cancelled_ = true;
        connected_ = false;
        boost::system::error_code ignored;
        if (secure_) beast::get_lowest_layer(*secure_).socket().close(ignored);
        if (plain_) plain_->socket().close(ignored);
    }

private:
    // Only where no operation is in flight on the streams.

    void close() {
        connected_ = false;
        if (secure_) beast::get_lowest_layer(*secure_).close();
        if (plain_) plain_->close();
        secure_.reset();
        plain_.reset();
    }

    beast::tcp_stream& lowest() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }

    asio::awaitable<Result<>> connect() {
        tcp::resolver resolver(loop_);
        auto resolving = resolver.async_resolve(url_.host, url_.port, noThrow); // named awaitable: see worker.hpp
        auto [resolveError, endpoints] = co_await std::move(resolving);
        if (resolveError) co_return Failure{resolveError.value(), "cannot find " + url_.host + ": " + reasonOf(resolveError)};
        if (tls_) {
            secure_.emplace(loop_, *tls_);
            SSL* handle = secure_->native_handle();
            boost::system::error_code ec;
            asio::ip::make_address(url_.host, ec); // an address: checked as one, and sent no name
            X509_VERIFY_PARAM* param = SSL_get0_param(handle);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (!ec) {
                X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
            } else {
                SSL_set1_host(handle, url_.host.c_str());
                SSL_set_tlsext_host_name(handle, url_.host.c_str());
            }
        } else {
            plain_.emplace(loop_);
        }
        lowest().expires_after(options_.timeout);
        auto connecting = lowest().async_connect(endpoints, noThrow); // named awaitable: see worker.hpp
        auto [connectError, endpoint] = co_await std::move(connecting);
        if (connectError) co_return Failure{connectError.value(), "cannot connect to " + where() + ": " + reasonOf(connectError)};
        if (secure_) {
            lowest().expires_after(options_.timeout);
            auto shaking = secure_->async_handshake(ssl::stream_base::client, noThrow); // named awaitable
            auto [handshakeError] = co_await std::move(shaking);
            if (handshakeError) {
                const long verified = SSL_get_verify_result(secure_->native_handle());
                std::string reason = reasonOf(handshakeError);
                if (verified != X509_V_OK)
                    reason = std::string("its certificate is refused: ") + X509_verify_cert_error_string(verified);
                co_return Failure{handshakeError.value(), "TLS with " + where() + " failed: " + reason};
            }
        }
        connected_ = true;
        co_return Result<>{};
    }

    std::string where() const { return url_.host + ":" + url_.port; }

    template <typename Stream>
    asio::awaitable<Result<Response>> exchange(Stream& stream, const Request& request) {
        http::request<http::string_body> ask{http::string_to_verb(request.method), request.target, 11};
        ask.set(http::field::host, url_.host.find(':') != std::string::npos ? "[" + url_.host + "]:" + url_.port
                                                                             : url_.host + ":" + url_.port);
        ask.set(http::field::user_agent, "rawspool");
        if (!options_.authorization.empty()) ask.set(http::field::authorization, options_.authorization);
        if (!request.contentType.empty()) ask.set(http::field::content_type, request.contentType);
        ask.body() = request.body;
        ask.prepare_payload();
        lowest().expires_after(options_.timeout);
        auto writing = http::async_write(stream, ask, noThrow); // named awaitable: see worker.hpp
        auto [writeError, written] = co_await std::move(writing);
        if (writeError) co_return Failure{writeError.value(), "cannot send to " + where() + ": " + reasonOf(writeError)};
        http::response_parser<http::vector_body<unsigned char>> parser;
        parser.body_limit(options_.largestBody);
        lowest().expires_after(options_.timeout);
        auto reading = http::async_read(stream, buffer_, parser, noThrow); // named awaitable
        auto [readError, read] = co_await std::move(reading);
        if (readError == http::error::body_limit) co_return Failure{0, std::string(bodyTooLarge)};
        if (readError) co_return Failure{readError.value(), "no answer from " + where() + ": " + reasonOf(readError)};
        auto& answer = parser.get();
        Response response;
        response.status = static_cast<int>(answer.result_int());
        response.contentType = std::string(answer[http::field::content_type]);
        response.body = std::move(answer.body());
        if (!answer.keep_alive()) close();
        co_return response;
    }

    asio::awaitable<Result<Response>> once(const Request& request) {
        if (!connected_) {
            close();
            buffer_.clear();
            auto connecting = connect(); // named awaitable: see worker.hpp
            Result<> opened = co_await std::move(connecting);
            if (!opened) {
                close();
                co_return opened.failure();
            }
        }
        if (secure_) {
            auto exchanging = exchange(*secure_, request); // named awaitable: see worker.hpp
            Result<Response> answer = co_await std::move(exchanging);
            if (!answer) close();
            co_return answer;
        }
        auto exchanging = exchange(*plain_, request);
        Result<Response> answer = co_await std::move(exchanging);
        if (!answer) close();
        co_return answer;
    }

    asio::io_context& loop_;
    ServerUrl url_;
    ClientOptions options_;
    std::optional<ssl::context> tls_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
    std::optional<beast::tcp_stream> plain_;
    beast::flat_buffer buffer_;
    bool connected_ = false;
    bool cancelled_ = false;
};

std::string sslErrorText() {
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

} // namespace

Result<std::unique_ptr<HttpsClient>> makeHttpsClient(asio::io_context& loop, const ServerUrl& url,
                                                     const ClientOptions& options) {
    std::optional<ssl::context> tls;
    if (url.secure) {
        tls.emplace(ssl::context::tls_client);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        tls->set_default_verify_paths(ec);
        if (!options.caFile.empty()) {
            if (SSL_CTX_load_verify_locations(tls->native_handle(), options.caFile.c_str(), nullptr) != 1)
                return Failure{0, "cloud_ca " + options.caFile + " does not read as a certificate: " + sslErrorText()};
        }
        tls->set_verify_mode(ssl::verify_peer);
    }
    return std::unique_ptr<HttpsClient>(std::make_unique<BeastClient>(loop, url, options, std::move(tls)));
}

} // namespace rawspool::cloud
