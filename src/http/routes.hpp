// The HTTP intake's answers: a pure function from a request's header (and the status it reads
// through its desk) to what the connection does next, an answer at once or one of the waits
// (a job's body to read, a job to watch, the event stream). The connection does the waiting.
#pragma once

#include "http/access.hpp"
#include "spool/job_answers.hpp"
#include "settings/settings.hpp"
#include "status/status.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rawspool::http {

namespace beast_http = boost::beast::http;
using RequestHeader = beast_http::request_header<>;

// What the intake needs of the service: the status, and the printers' queues.
class JobDesk {
public:
    virtual ~JobDesk() = default;
    virtual StatusSnapshot snapshot() const = 0;
    virtual std::optional<JobLookup> job(std::uint64_t id) const = 0;
    virtual bool hasPrinter(std::string_view name) const = 0;
    // The command language printer_status gives the printer of that name.
    virtual StatusLanguage language(std::string_view printer) const {
        (void)printer;
        return StatusLanguage::none;
    }
    // Queues a job on the printer of that name; `queued` is called once it is queued (and,
    // with a spool folder, durable). The answers are the spooler's own.
    using Queued = JobQueued;
    virtual void submit(std::string_view printer, std::vector<unsigned char> bytes, std::string from,
                        Queued queued) = 0;
    using Cancelling = rawspool::Cancelling;
    virtual Cancelling cancel(std::uint64_t id) = 0;
};

struct Answer {
    beast_http::status status = beast_http::status::ok;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string refusal; // when not empty, the console line's reason: the request was refused
    bool close = false;  // the connection ends after it (the request's framing cannot be trusted)
};

struct Decision {
    enum class Next { answer, readJob, queueJob, watchJob, cancelJob, events };
    Next next = Next::answer;
    Answer answer;           // Next::answer
    std::string printer;     // Next::readJob, Next::queueJob: where the job goes
    std::vector<unsigned char> bytes; // Next::queueJob: the job, made here (a test page)
    std::uint64_t job = 0;   // Next::watchJob, Next::cancelJob
    double seconds = 0;      // Next::watchJob: how long at most
    std::optional<JobLookup> seen; // Next::watchJob: the job as it was when the watch began
    bool progress = false;         // Next::watchJob: each part delivered ends the wait too
    // Fields every answer to this request carries (CORS for another page's request).
    std::vector<std::pair<std::string, std::string>> fields;
};

// Where a request came in.
struct Arrival {
    std::string reachedAddress; // the local address the connection reached
    std::optional<std::uint64_t> contentLength;
    bool hasBody = false; // a body follows the header (a length above 0, or chunked)
};

class Router {
public:
    Router(AccessRules rules, std::uint64_t maxJob, std::string version)
        : rules_(std::move(rules)), maxJob_(maxJob), version_(std::move(version)) {}

    // Access is checked first, then the route.
    Decision decide(const RequestHeader& request, const Arrival& arrival, const JobDesk& desk,
                    WallClock::time_point now) const;

    // The answer to a job just queued.
    Answer created(std::uint64_t id, std::uint64_t size, bool kept) const;
    // The job's answer (GET /jobs/N), from a lookup; 404 when it is gone.
    Answer jobAnswer(std::uint64_t id, const JobDesk& desk, WallClock::time_point now) const;
    // Whether a watched job has changed since `seen`: its state (starting to print is progress),
    // or with `progress` also its bytes delivered.
    static bool jobChanged(const std::optional<JobLookup>& seen, const std::optional<JobLookup>& now,
                           bool progress = false);
    // The status as one line of JSON (GET /status and each event).
    std::string statusJson(const StatusSnapshot& snapshot, WallClock::time_point now) const;
    // The status in the Prometheus text format (GET /metrics).
    std::string metricsText(const StatusSnapshot& snapshot, WallClock::time_point now) const;
    // The printers and their state (GET /printers).
    std::string printersJson(const StatusSnapshot& snapshot) const;
    Answer cancel(std::uint64_t id, JobDesk& desk, WallClock::time_point now) const;

    std::uint64_t maxJob() const { return maxJob_; }

private:
    AccessRules rules_;
    std::uint64_t maxJob_;
    std::string version_;
};

// {"error": text} with its status; `refusal` also makes it a refusal's console line.
Answer errorAnswer(beast_http::status status, std::string text, bool refusal = false);

// An ISO 8601 UTC time, to the second: "2026-12-30T18:04:05Z".
std::string isoTime(WallClock::time_point at);

} // namespace rawspool::http
