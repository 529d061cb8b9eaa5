// The answers. Every body is JSON made with Boost.JSON, but the page's own files.
#include "http/routes.hpp"

#include "http/page_files.hpp"
#include "http/test_page.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace rawspool::http {

namespace json = boost::json;
using beast_http::status;
using beast_http::verb;

namespace {

constexpr double longestWait = 60;

// Whole seconds, as a table shows them.
std::int64_t secondsSince(Clock::time_point then, Clock::time_point now) {
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

json::value errorValue(const std::string& text, std::optional<WallClock::time_point> at) {
    if (text.empty() || !at) return nullptr;
    return json::object{{"text", text}, {"at", isoTime(*at)}};
}

// The jobs a queue lists in the status: the first ones, the count gives the rest.
constexpr std::size_t jobsListed = 100;

// Why a held job waits: what its printer says of itself when that cannot print, else the
// printer's last failure; empty when neither says.
std::string heldReason(PrinterCondition condition, const std::string& lastError) {
    if (!canPrint(condition)) return std::string(conditionText(condition));
    return lastError;
}

json::object jobValue(const JobStatus& job, const std::string& printer, PrinterState printerState,
                      const std::string& lastError, std::optional<WallClock::time_point> lastErrorAt,
                      PrinterCondition condition, Clock::time_point now, WallClock::time_point wallNow) {
    // The printer's failure concerns the job while the job waits for it.
    const bool waits = !isFinished(job.state) && printerState == PrinterState::retrying;
    const bool dated = job.received != WallClock::time_point{};
    const std::string reason = job.state == JobState::held ? heldReason(condition, lastError) : std::string{};
    const std::string text = !reason.empty() ? "held: " + reason : std::string(jobStateText(job.state));
    const std::int64_t age =
        dated ? std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(wallNow - job.received).count())
              : secondsSince(job.arrived, now);
    return json::object{{"id", job.id},
                        {"printer", printer},
                        {"state", jobStateName(job.state)},
                        {"state_text", text},
                        {"size", job.size},
                        {"delivered", job.delivered},
                        {"client", job.from},
                        {"arrived", dated ? json::value(isoTime(job.received)) : json::value(nullptr)},
                        {"age", age},
                        {"held_reason", reason.empty() ? json::value(nullptr) : json::value(reason)},
                        {"last_error", waits ? errorValue(lastError, lastErrorAt) : json::value(nullptr)}};
}

json::object lookupValue(const JobLookup& found, Clock::time_point now, WallClock::time_point wallNow) {
    return jobValue(found.job, found.printer, found.printerState, found.lastError, found.lastErrorAt, found.condition, now,
                    wallNow);
}

// What a wait on a job answers at: the job finished, held, let go of, or delivered; starting to
// print is progress, as each part is.
int phase(JobState state) {
    switch (state) {
    case JobState::queued:
    case JobState::printing: return 0;
    case JobState::held: return 1;
    case JobState::delivered: return 2;
    case JobState::printed: return 3;
    case JobState::cancelled: return 4;
    }
    return 0;
}

Answer jsonAnswer(status code, const json::value& value) {
    Answer answer;
    answer.status = code;
    answer.body = json::serialize(value);
    return answer;
}

Answer notAllowed(std::string_view allow) {
    Answer answer = errorAnswer(status::method_not_allowed, "method not allowed here", true);
    answer.fields.emplace_back("Allow", std::string(allow));
    return answer;
}

std::optional<std::uint64_t> jobId(std::string_view text) {
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return id;
}

// The value of `name` in a query ("wait=5&x=1"), if it is there.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string_view contentTypeOf(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    if (name.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

const PageFile* findPageFile(std::string_view path) {
    if (!path.starts_with('/')) return nullptr;
    const std::string_view name = path == "/" ? std::string_view{"index.html"} : path.substr(1);
    std::size_t count = 0;
    const PageFile* files = pageFiles(count);
    for (std::size_t i = 0; i < count; ++i)
        if (files[i].name == name) return &files[i];
    return nullptr;
}

std::optional<Answer> pageFile(std::string_view path) {
    if (const PageFile* file = findPageFile(path)) {
        const std::string_view name = file->name;
        Answer answer;
        answer.contentType = std::string(contentTypeOf(name));
        answer.body = std::string(file->bytes);
        // No page of another site may frame it: a click on a button it hides under its own
        // would cancel a job. (X-Frame-Options for browsers without frame-ancestors.)
        answer.fields.emplace_back("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
        answer.fields.emplace_back("X-Frame-Options", "DENY");
        answer.fields.emplace_back("X-Content-Type-Options", "nosniff");
        answer.fields.emplace_back("Cache-Control", "no-cache");
        return answer;
    }
    return std::nullopt;
}

template <typename Name> std::optional<std::string_view> fieldOf(const RequestHeader& request, Name name) {
    const auto found = request.find(name);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

std::string lowerText(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The transfer codings of the request, in the order they were applied, from every
// Transfer-Encoding field; each without its parameters, in lower case.
std::vector<std::string> transferCodings(const RequestHeader& request) {
    std::vector<std::string> codings;
    const auto [first, last] = request.equal_range(beast_http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        std::string_view list(field->value().data(), field->value().size());
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            item = item.substr(0, item.find(';'));
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) codings.push_back(lowerText(item));
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return codings;
}

// The request's framing and the fields a request has once, before anything else (HTTP/1.1,
// RFC 9112 sections 3.2 and 6): a refusal that ends the connection, since a body whose end is
// not known would otherwise be read as the next request.
std::optional<Answer> framingRefusal(const RequestHeader& request) {
    const auto refuse = [](status code, std::string text) {
        Answer answer = errorAnswer(code, std::move(text), true);
        answer.close = true;
        return answer;
    };
    if (request.count(beast_http::field::host) > 1) return refuse(status::bad_request, "two Host fields");
    if (request.count(beast_http::field::host) == 0 && request.version() >= 11)
        return refuse(status::bad_request, "no Host field");
    if (request.count(beast_http::field::origin) > 1) return refuse(status::bad_request, "two Origin fields");
    if (request.count(beast_http::field::transfer_encoding) == 0) return std::nullopt;
    const std::vector<std::string> codings = transferCodings(request);
    if (request.version() < 11) return refuse(status::bad_request, "Transfer-Encoding in an HTTP/1.0 request");
    if (codings.empty()) return refuse(status::bad_request, "a Transfer-Encoding that names no coding");
    // Only chunked tells where a body ends; it must come last, and once.
    if (codings.back() != "chunked" || std::count(codings.begin(), codings.end(), "chunked") > 1)
        return refuse(status::bad_request, "the transfer coding " + codings.back() +
                                               " comes last, so the body's end is not known");
    if (codings.size() > 1) return refuse(status::not_implemented, "the transfer coding " + codings.front() + " is not supported");
    return std::nullopt;
}

} // namespace

std::string isoTime(WallClock::time_point at) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss time{seconds - days};
    char text[32];
    const auto two = [](char* into, long long value) {
        into[0] = static_cast<char>('0' + value / 10 % 10);
        into[1] = static_cast<char>('0' + value % 10);
    };
    const int year = static_cast<int>(date.year());
    const auto [end, ec] = std::to_chars(text, text + 8, year);
    std::string out(text, end);
    char rest[] = "-MM-DDTHH:MM:SSZ";
    two(rest + 1, static_cast<unsigned>(date.month()));
    two(rest + 4, static_cast<unsigned>(date.day()));
    two(rest + 7, time.hours().count());
    two(rest + 10, time.minutes().count());
    two(rest + 13, time.seconds().count());
    return out + rest;
}

Answer errorAnswer(status code, std::string text, bool refusal) {
    Answer answer = jsonAnswer(code, json::object{{"error", text}});
    if (refusal) answer.refusal = std::move(text);
    return answer;
}

Answer Router::created(std::uint64_t id, std::uint64_t size, bool kept) const {
    Answer answer = jsonAnswer(status::created, json::object{{"id", id}, {"state", "queued"}, {"size", size}, {"kept", kept}});
    answer.fields.emplace_back("Location", "/jobs/" + std::to_string(id));
    return answer;
}

Answer Router::jobAnswer(std::uint64_t id, const JobDesk& desk, WallClock::time_point now) const {
    const std::optional<JobLookup> found = desk.job(id);
    if (!found) return errorAnswer(status::not_found, "no job " + std::to_string(id));
    return jsonAnswer(status::ok, lookupValue(*found, Clock::now(), now));
}

bool Router::jobChanged(const std::optional<JobLookup>& seen, const std::optional<JobLookup>& now, bool progress) {
    if (!seen || !now) return seen.has_value() != now.has_value();
    if (phase(seen->job.state) != phase(now->job.state)) return true;
    return progress && (seen->job.state != now->job.state || seen->job.delivered != now->job.delivered);
}

namespace {

// A printer as the status and GET /printers give it, with the job in flight and the queue as
// each shows them.
json::object printerValue(const PrinterStatus& printer, json::value inFlight, json::object queue) {
    return json::object{{"name", printer.name},
                        {"kind", printer.kind},
                        {"device", printer.device},
                        {"state", stateName(printer.state)},
                        {"state_text", stateText(printer.state)},
                        {"condition", conditionCode(printer.condition)},
                        {"condition_text", conditionText(printer.condition)},
                        {"condition_reason", printer.conditionReason.empty() ? json::value(nullptr)
                                                                             : json::value(printer.conditionReason)},
                        {"test_page", printer.testPage},
                        {"last_error", errorValue(printer.lastError, printer.lastErrorAt)},
                        {"in_flight", std::move(inFlight)},
                        {"queue", std::move(queue)}};
}

} // namespace

std::string Router::printersJson(const StatusSnapshot& snapshot) const {
    json::array printers;
    for (const PrinterStatus& printer : snapshot.printers) {
        std::uint64_t bytes = 0;
        for (const JobStatus& job : printer.queue) bytes += job.size - job.delivered;
        printers.push_back(printerValue(printer, printer.inFlight ? json::value(*printer.inFlight) : json::value(nullptr),
                                        json::object{{"jobs", printer.queue.size()}, {"bytes", bytes}}));
    }
    return json::serialize(json::object{{"printers", std::move(printers)}});
}

Answer Router::cancel(std::uint64_t id, JobDesk& desk, WallClock::time_point now) const {
    switch (desk.cancel(id)) {
    case JobDesk::Cancelling::cancelled: return jobAnswer(id, desk, now);
    case JobDesk::Cancelling::started:
        return errorAnswer(status::conflict, "job " + std::to_string(id) + " is printing or has finished");
    case JobDesk::Cancelling::unknown: break;
    }
    return errorAnswer(status::not_found, "no job " + std::to_string(id));
}

std::string Router::statusJson(const StatusSnapshot& snapshot, WallClock::time_point now) const {
    const Clock::time_point steadyNow = Clock::now();
    json::array printers;
    for (const PrinterStatus& printer : snapshot.printers) {
        json::array list;
        json::value inFlight = nullptr;
        std::uint64_t bytes = 0;
        for (const JobStatus& job : printer.queue) {
            bytes += job.size - job.delivered;
            const bool flying = printer.inFlight && *printer.inFlight == job.id;
            if (!flying && list.size() >= jobsListed) continue;
            json::object value =
                jobValue(job, printer.name, printer.state, printer.lastError, printer.lastErrorAt, printer.condition,
                         steadyNow, now);
            if (flying) inFlight = value;
            if (list.size() < jobsListed) list.push_back(std::move(value));
        }
        printers.push_back(printerValue(
            printer, std::move(inFlight),
            json::object{{"jobs", printer.queue.size()}, {"bytes", bytes}, {"list", std::move(list)}}));
        // Its cloud link, where it has one: last poll, last error, jobs fetched.
        if (const auto& cloud = printer.cloud)
            printers.back().as_object()["cloud"] = json::object{
                {"url", cloud->url},
                {"last_poll", cloud->lastPoll ? json::value(isoTime(*cloud->lastPoll)) : json::value(nullptr)},
                {"last_error", errorValue(cloud->lastError, cloud->lastErrorAt)},
                {"jobs_fetched", cloud->jobsFetched}};
    }
    const std::int64_t uptime =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - snapshot.started).count());
    return json::serialize(json::object{
        {"version", version_},
        {"started", isoTime(snapshot.started)},
        {"uptime", uptime},
        {"printers", std::move(printers)},
        {"clients", json::object{{"connected", snapshot.clientsConnected}, {"waiting", snapshot.clientsWaiting}}}});
}

namespace {

// A label's value in the text format: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Every condition, in the order of the enumeration: one gauge each, so that a printer's row of
// them always sums to 1.
constexpr PrinterCondition allConditions[] = {
    PrinterCondition::unknown, PrinterCondition::ok,      PrinterCondition::paperLow,     PrinterCondition::paperOut,
    PrinterCondition::coverOpen, PrinterCondition::offline, PrinterCondition::paused,     PrinterCondition::error,
    PrinterCondition::notAnswering, PrinterCondition::notTakingData,
};

} // namespace

std::string Router::metricsText(const StatusSnapshot& snapshot, WallClock::time_point now) const {
    std::string out;
    const auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
        out += "# HELP rawspool_" + std::string(name) + " " + std::string(help) + "\n";
        out += "# TYPE rawspool_" + std::string(name) + " " + std::string(type) + "\n";
    };
    const auto sample = [&](std::string_view name, const std::string& labels, std::uint64_t value) {
        out += "rawspool_" + std::string(name);
        if (!labels.empty()) out += "{" + labels + "}";
        out += " " + std::to_string(value) + "\n";
    };
    const auto perPrinter = [&](std::string_view name, std::string_view type, std::string_view help,
                                auto valueOf) {
        family(name, type, help);
        for (const PrinterStatus& printer : snapshot.printers)
            sample(name, "printer=\"" + labelValue(printer.name) + "\"", valueOf(printer));
    };
    perPrinter("jobs_printed_total", "counter", "Jobs printed since the service started.",
               [](const PrinterStatus& p) { return p.counts.jobsPrinted; });
    perPrinter("bytes_printed_total", "counter", "Bytes of the jobs printed since the service started.",
               [](const PrinterStatus& p) { return p.counts.bytesPrinted; });
    perPrinter("failures_total", "counter", "Failures told of the printer since the service started.",
               [](const PrinterStatus& p) { return p.counts.failures; });
    perPrinter("retries_total", "counter", "Attempts at a job that follow a failed one.",
               [](const PrinterStatus& p) { return p.counts.retries; });
    perPrinter("queue_jobs", "gauge", "Jobs in the queue, the one printing among them.",
               [](const PrinterStatus& p) { return static_cast<std::uint64_t>(p.queue.size()); });
    perPrinter("queue_bytes", "gauge", "Bytes of the queued jobs not yet delivered.", [](const PrinterStatus& p) {
        std::uint64_t bytes = 0;
        for (const JobStatus& job : p.queue) bytes += job.size - job.delivered;
        return bytes;
    });
    family("printer_condition", "gauge", "1 for what the printer says of itself now, 0 for the rest.");
    for (const PrinterStatus& printer : snapshot.printers)
        for (const PrinterCondition condition : allConditions)
            sample("printer_condition",
                   "printer=\"" + labelValue(printer.name) + "\",condition=\"" + std::string(conditionCode(condition)) + "\"",
                   printer.condition == condition ? 1 : 0);
    family("clients_connected", "gauge", "Clients connected to the listeners.");
    sample("clients_connected", "", snapshot.clientsConnected);
    family("clients_waiting", "gauge", "Clients waiting for a free slot.");
    sample("clients_waiting", "", snapshot.clientsWaiting);
    family("uptime_seconds", "gauge", "Seconds since the service started.");
    sample("uptime_seconds", "",
           static_cast<std::uint64_t>(std::max<std::int64_t>(
               0, std::chrono::duration_cast<std::chrono::seconds>(now - snapshot.started).count())));
    return out;
}

Decision Router::decide(const RequestHeader& request, const Arrival& arrival, const JobDesk& desk,
                        WallClock::time_point now) const {
    Decision decision;
    if (auto refusal = framingRefusal(request)) {
        decision.answer = std::move(*refusal);
        return decision;
    }
    const std::string_view target(request.target().data(), request.target().size());
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
    const verb method = request.method();

    Caller caller;
    caller.host = fieldOf(request, beast_http::field::host).value_or("");
    caller.origin = fieldOf(request, beast_http::field::origin);
    caller.authorization = fieldOf(request, beast_http::field::authorization);
    caller.reachedAddress = arrival.reachedAddress;
    caller.preflight = method == verb::options && fieldOf(request, beast_http::field::access_control_request_method);
    caller.fetchSite = fieldOf(request, std::string_view{"Sec-Fetch-Site"});
    caller.pageFile = (method == verb::get || method == verb::head) && findPageFile(path) != nullptr;
    if (const auto refusal = checkAccess(rules_, caller)) {
        decision.answer = errorAnswer(static_cast<status>(refusal->status), refusal->reason, true);
        if (refusal->status == 401) decision.answer.fields.emplace_back("WWW-Authenticate", "Bearer");
        return decision;
    }
    if (crossOrigin(caller)) {
        decision.fields.emplace_back("Access-Control-Allow-Origin", std::string(*caller.origin));
        decision.fields.emplace_back("Vary", "Origin");
        // A page of another origin reads only the fields it is allowed to: where its job is,
        // and the methods a path takes.
        decision.fields.emplace_back("Access-Control-Expose-Headers", "Location, Allow");
    }
    // Only paths: no absolute form (a proxy's), no "*" but for OPTIONS.
    if (!path.starts_with('/') && !(method == verb::options && path == "*")) {
        decision.answer = errorAnswer(status::bad_request, "the target is not a path", true);
        return decision;
    }

    if (method == verb::options) {
        Answer& answer = decision.answer;
        answer.status = status::no_content;
        answer.contentType.clear();
        answer.fields.emplace_back("Access-Control-Allow-Methods", "GET, POST, DELETE");
        answer.fields.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
        answer.fields.emplace_back("Access-Control-Max-Age", "600");
        if (const auto asked = request.find("Access-Control-Request-Private-Network");
            asked != request.end() && beast_http::token_list{asked->value()}.exists("true"))
            answer.fields.emplace_back("Access-Control-Allow-Private-Network", "true");
        return decision;
    }

    const auto getOnly = [&](auto&& answerGet) {
        if (method != verb::get && method != verb::head) {
            decision.answer = notAllowed("GET");
            return;
        }
        answerGet();
    };

    std::string_view printer;
    std::string_view jobsPath = path;
    if (path.starts_with("/printers/")) {
        const std::string_view rest = path.substr(10);
        const std::size_t slash = rest.find('/');
        printer = rest.substr(0, slash);
        jobsPath = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if ((jobsPath != "/jobs" && jobsPath != "/test-page") || !desk.hasPrinter(printer)) {
            decision.answer = errorAnswer(status::not_found, "no such printer or path");
            return decision;
        }
    }
    if (jobsPath == "/test-page") {
        // A test page is a whole job of the service's own: a body sent with it is not read.
        std::optional<std::vector<unsigned char>> page = testPage(desk.language(printer), printer, version_, now);
        if (method != verb::post)
            decision.answer = notAllowed("POST");
        else if (!page)
            decision.answer = errorAnswer(status::conflict,
                                          "no test page: printer_status does not give the printer's language (escpos or zpl)");
        else {
            decision.next = Decision::Next::queueJob;
            decision.printer = std::string(printer);
            decision.bytes = std::move(*page);
        }
        return decision;
    }
    if (jobsPath == "/jobs") {
        if (method != verb::post) {
            decision.answer = notAllowed("POST");
        } else if (arrival.contentLength && *arrival.contentLength > maxJob_) {
            decision.answer = errorAnswer(status::payload_too_large,
                                          "a job of " + std::to_string(*arrival.contentLength) +
                                              " bytes is larger than http_max_job, " + std::to_string(maxJob_),
                                          true);
        } else if (!arrival.hasBody) {
            decision.answer = errorAnswer(status::bad_request, "an empty job", true);
        } else {
            decision.next = Decision::Next::readJob;
            decision.printer = std::string(printer);
        }
        return decision;
    }
    if (path.starts_with("/jobs/")) {
        const std::optional<std::uint64_t> id = jobId(path.substr(6));
        if (method != verb::get && method != verb::head && method != verb::delete_) {
            decision.answer = notAllowed("GET, DELETE");
            return decision;
        }
        if (!id) {
            decision.answer = errorAnswer(status::not_found, "no such job");
            return decision;
        }
        if (method == verb::delete_) { // the desk changes through the connection, which holds it
            decision.next = Decision::Next::cancelJob;
            decision.job = *id;
            return decision;
        }
        std::optional<double> wait;
        if (const auto text = queryValue(query, "wait")) {
            double seconds = 0;
            const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
            if (ec != std::errc{} || end != text->data() + text->size() || !(seconds > 0) || seconds > longestWait) {
                decision.answer = errorAnswer(status::bad_request, "wait takes seconds above 0, at most 60", true);
                return decision;
            }
            wait = seconds;
        }
        decision.answer = jobAnswer(*id, desk, now);
        // A finished job changes no more: its answer comes at once. A HEAD is a GET without
        // its body: it does not wait either.
        std::optional<JobLookup> seen = wait && method == verb::get ? desk.job(*id) : std::nullopt;
        if (seen && !isFinished(seen->job.state)) {
            decision.next = Decision::Next::watchJob;
            decision.job = *id;
            decision.seconds = *wait;
            decision.seen = std::move(seen);
            decision.progress = queryValue(query, "progress") == std::optional<std::string_view>{"1"};
        }
        return decision;
    }
    if (path == "/status") {
        getOnly([&] { decision.answer.body = statusJson(desk.snapshot(), now); });
        return decision;
    }
    if (path == "/metrics") {
        getOnly([&] {
            decision.answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
            decision.answer.body = metricsText(desk.snapshot(), now);
        });
        return decision;
    }
    if (path == "/printers") {
        getOnly([&] { decision.answer.body = printersJson(desk.snapshot()); });
        return decision;
    }
    if (path == "/events") {
        getOnly([&] { decision.next = Decision::Next::events; });
        return decision;
    }
    if (auto page = pageFile(path)) {
        getOnly([&] { decision.answer = std::move(*page); });
        return decision;
    }
    decision.answer = errorAnswer(status::not_found, "nothing here");
    return decision;
}

} // namespace rawspool::http
