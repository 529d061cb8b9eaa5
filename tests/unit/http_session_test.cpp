// The HTTP intake's sessions over loopback, against a desk with no printer: the deadlines a
// peer that trickles its bytes meets.
#include "http/http_intake.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace rawspool;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

class NoPrinterDesk final : public http::JobDesk {
public:
    explicit NoPrinterDesk(Status& status) : status_(status) {}
    StatusSnapshot snapshot() const override { return status_.snapshot(); }
    std::optional<JobLookup> job(std::uint64_t id) const override { return status_.job(id); }
    bool hasPrinter(std::string_view) const override { return false; }
    void submit(std::string_view, std::vector<unsigned char>, std::string, Queued) override {}
    Cancelling cancel(std::uint64_t) override { return Cancelling::unknown; }

private:
    Status& status_;
};

// An intake on a loopback port of its own, its loop on a thread of its own.
class Service {
public:
    Service() {
        settings_.httpPort = 0;
        const Result<std::string> opened = intake_.open();
        EXPECT_TRUE(opened) << opened.failure().text;
        port = intake_.localEndpoint().port();
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~Service() {
        asio::post(loop_, [this] { intake_.close(); });
        thread_.join();
    }

    unsigned short port = 0;

private:
    asio::io_context loop_{1};
    Settings settings_;
    Status status_;
    NoPrinterDesk desk_{status_};
    http::HttpIntake intake_{loop_, settings_, status_, desk_};
    std::thread thread_;
};

// What has come so far, without waiting for more.
void takeWhatCame(tcp::socket& socket, std::string& into) {
    char piece[4096];
    boost::system::error_code ec;
    while (!ec) into.append(piece, socket.read_some(asio::buffer(piece), ec));
}

// A header whose bytes keep coming, one each 400 ms, never pausing long and never whole: its
// time counts from its start, not from its last byte, so it is answered 408 while it is still
// coming, and not before its 10 s.
TEST(HttpSession, AHeaderThatTricklesMeetsItsDeadlineFromItsStart) {
    Service service;
    asio::io_context client;
    tcp::socket socket{client};
    const auto began = std::chrono::steady_clock::now();
    socket.connect({asio::ip::make_address("127.0.0.1"), service.port});
    asio::write(socket, asio::buffer(std::string{"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: "}));
    socket.non_blocking(true);
    std::string answer;
    for (int sent = 0; sent < 100 && answer.find("\r\n\r\n") == std::string::npos; ++sent) {
        std::this_thread::sleep_for(400ms);
        boost::system::error_code ec; // the service may have closed its side: the answer counts
        asio::write(socket, asio::buffer("x", 1), ec);
        takeWhatCame(socket, answer);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
    EXPECT_NE(answer.find("the request's header took too long"), std::string::npos) << answer;
    EXPECT_GE(took, 10s);
}

} // namespace
