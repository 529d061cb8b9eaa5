// libFuzzer target for the HTTP intake: bytes through Beast's request parser, then the access
// check and the router, and what the router asks for done against a desk of jobs in memory
// (jobs queued, watched, cancelled, the status read), as a connection would.
#include "http/routes.hpp"
#include "status/status.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace rawspool;
namespace beast_http = boost::beast::http;

// A printer's queue in memory: jobs are queued at once and finish when too many wait.
class MemoryDesk final : public http::JobDesk {
public:
    MemoryDesk() : report_(status_.addPrinter("", "serial", "ttyUSB0")) {
        report_.listQueueWith([this](std::vector<JobStatus>& into) { into = queue_; });
    }
    StatusSnapshot snapshot() const override { return status_.snapshot(); }
    std::optional<JobLookup> job(std::uint64_t id) const override { return status_.job(id); }
    bool hasPrinter(std::string_view name) const override { return name.empty() || name == "kitchen"; }
    void submit(std::string_view, std::vector<unsigned char> bytes, std::string from, Queued queued) override {
        JobStatus job;
        job.id = report_.newJobId();
        job.size = bytes.size();
        job.from = std::move(from);
        job.state = queue_.empty() ? JobState::printing : JobState::queued;
        queue_.push_back(job);
        if (queue_.size() > 8) {
            JobStatus done = queue_.front();
            done.state = JobState::printed;
            done.delivered = done.size;
            queue_.erase(queue_.begin());
            report_.finished(done);
        }
        queued(job.id, false);
    }
    Cancelling cancel(std::uint64_t id) override {
        for (auto job = queue_.begin(); job != queue_.end(); ++job) {
            if (job->id != id) continue;
            if (job->state != JobState::queued) return Cancelling::started;
            JobStatus gone = *job;
            gone.state = JobState::cancelled;
            queue_.erase(job);
            report_.finished(gone);
            return Cancelling::cancelled;
        }
        return status_.job(id) ? Cancelling::started : Cancelling::unknown;
    }

private:
    Status status_;
    PrinterReport& report_;
    std::vector<JobStatus> queue_;
};

http::Router makeRouter(bool loopback) {
    http::AccessRules rules;
    rules.loopback = loopback;
    rules.hosts = {"127.0.0.1", "localhost", "till"};
    rules.port = "9180";
    rules.origins = {"http://127.0.0.2:8000", "https://shop.example/"};
    rules.token = "token";
    return http::Router{rules, 4096, "0.0.0"};
}

std::size_t answered = 0; // keeps the answers from being optimised away

void handle(const http::Router& router, MemoryDesk& desk, const std::uint8_t* data, std::size_t size) {
    beast_http::request_parser<beast_http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(router.maxJob());
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t at = 0;
    while (at < size && !parser.is_done()) {
        const std::size_t used = parser.put(boost::asio::buffer(data + at, size - at), ec);
        at += used;
        if (ec == beast_http::error::need_more) {
            ec = {};
            if (used == 0) break;
            continue;
        }
        if (ec) break;
    }
    if (!ec && !parser.is_done() && parser.is_header_done()) parser.put_eof(ec);
    if (!parser.is_header_done()) return;
    http::Arrival arrival;
    arrival.reachedAddress = "127.0.0.1";
    if (const auto length = parser.content_length()) arrival.contentLength = *length;
    arrival.hasBody = parser.chunked() || arrival.contentLength.value_or(0) > 0;
    const WallClock::time_point now = WallClock::now();
    http::Decision decision = router.decide(parser.get().base(), arrival, desk, now);
    answered += decision.answer.body.size() + decision.fields.size();
    switch (decision.next) {
    case http::Decision::Next::answer: break;
    case http::Decision::Next::readJob: {
        if (ec || !parser.is_done() || parser.get().body().empty()) break;
        const std::string& body = parser.get().body();
        desk.submit(decision.printer, std::vector<unsigned char>(body.begin(), body.end()), "http 127.0.0.1:1",
                    [&](std::uint64_t id, bool kept) { answered += router.created(id, body.size(), kept).body.size(); });
        break;
    }
    case http::Decision::Next::watchJob:
        answered += http::Router::jobChanged(decision.seen, desk.job(decision.job), decision.progress);
        answered += router.jobAnswer(decision.job, desk, now).body.size();
        break;
    case http::Decision::Next::cancelJob: answered += router.cancel(decision.job, desk, now).body.size(); break;
    case http::Decision::Next::events: answered += router.statusJson(desk.snapshot(), now).size(); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const http::Router onLoopback = makeRouter(true);
    static const http::Router offLoopback = makeRouter(false);
    static MemoryDesk desk;
    // The first byte chooses the address the intake listens on.
    if (size == 0) return 0;
    handle(data[0] & 1 ? offLoopback : onLoopback, desk, data + 1, size - 1);
    return 0;
}
