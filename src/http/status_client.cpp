// `rawspool status`: one GET /status on a loop of its own, and the answer as a table.
#include "http/status_client.hpp"

#include "console/console.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string_view>
#include <vector>

namespace rawspool {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The status of a service with a long queue is still small; anything far larger is not it.
constexpr std::uint64_t largestAnswer = 16u << 20;
// The jobs listed for each printer, the one in flight first.
constexpr std::size_t jobsListed = 5;

std::string hostPort(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string errorLine(const boost::system::error_code& ec) {
    return errorText(static_cast<std::error_code>(ec));
}

// The fields every status has, of their kinds: anything else is not a rawspool service's.
bool isStatus(const boost::json::value& body) {
    if (!body.is_object()) return false;
    const auto& status = body.as_object();
    const auto* version = status.if_contains("version");
    const auto* started = status.if_contains("started");
    const auto* printers = status.if_contains("printers");
    const auto* clients = status.if_contains("clients");
    if (!version || !version->is_string() || !started || !started->is_string() || !printers ||
        !printers->is_array() || !clients || !clients->is_object())
        return false;
    return std::all_of(printers->as_array().begin(), printers->as_array().end(), [](const boost::json::value& printer) {
        return printer.is_object() && printer.as_object().if_contains("state") &&
               printer.as_object().if_contains("queue") && printer.as_object().at("queue").is_object();
    });
}

asio::awaitable<void> ask(const StatusAddress& address, std::chrono::milliseconds deadline, StatusAnswer& answer) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string where = hostPort(address.host, address.port);
    boost::system::error_code ec;
    // Nothing took the connection: nothing runs there. Once something has, a failure says
    // nothing sure about the service: it may be a service too busy to answer in time.
    bool connected = false;
    const auto failed = [&](std::string_view step) {
        answer.outcome = connected ? StatusAnswer::Outcome::silent : StatusAnswer::Outcome::noAnswer;
        answer.problem = ec == beast::error::timeout
                             ? "no answer from " + where + " within " + std::to_string(deadline.count()) + " ms"
                             : std::string{step} + " " + where + ": " + errorLine(ec);
    };

    asio::ip::tcp::resolver resolver{executor};
    const auto endpoints = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failed("cannot find");

    beast::tcp_stream stream{executor};
    stream.expires_after(deadline);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failed("no answer from");
    connected = true;

    http::request<http::empty_body> request{http::verb::get, "/status", 11};
    // localhost is a name the intake always takes as its own, whatever address it listens on.
    request.set(http::field::host, "localhost:" + std::to_string(address.port));
    request.set(http::field::user_agent, "rawspool status");
    request.set(http::field::accept, "application/json");
    request.set(http::field::connection, "close");
    if (!address.token.empty()) request.set(http::field::authorization, "Bearer " + address.token);
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failed("cannot ask");

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(largestAnswer);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failed("no answer from");
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);

    const auto& response = parser.get();
    boost::system::error_code parsed;
    boost::json::value body = boost::json::parse(response.body(), parsed);
    if (response.result() != http::status::ok) {
        answer.outcome = StatusAnswer::Outcome::refused;
        std::string why = std::to_string(response.result_int()) + " " + std::string{response.reason()};
        if (!parsed && body.is_object())
            if (const auto* error = body.as_object().if_contains("error"); error && error->is_string())
                why += ": " + std::string{error->as_string()};
        answer.problem = where + " answered " + why;
        co_return;
    }
    if (parsed || !isStatus(body)) {
        answer.outcome = StatusAnswer::Outcome::refused;
        answer.problem = where + " answered, but not with the status of a rawspool service";
        co_return;
    }
    answer.outcome = StatusAnswer::Outcome::answered;
    answer.status = std::move(body);
}

// --- Reading the answer, distrusting every field ---------------------------------------------

const boost::json::value* field(const boost::json::value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    return v.as_object().if_contains(key);
}

std::string text(const boost::json::value& v, std::string_view key, std::string none = "-") {
    const auto* f = field(v, key);
    if (!f || !f->is_string()) return none;
    return std::string{f->as_string()};
}

std::optional<double> number(const boost::json::value& v, std::string_view key) {
    const auto* f = field(v, key);
    if (!f) return std::nullopt;
    if (f->is_uint64()) return static_cast<double>(f->as_uint64());
    if (f->is_int64()) return static_cast<double>(f->as_int64());
    if (f->is_double()) return f->as_double();
    return std::nullopt;
}

std::string whole(const boost::json::value& v, std::string_view key) {
    const auto n = number(v, key);
    if (!n) return "-";
    return std::to_string(static_cast<long long>(*n));
}

std::string duration(std::optional<double> seconds) {
    if (!seconds || *seconds < 0) return "-";
    const auto s = static_cast<long long>(*seconds);
    if (s < 60) return std::to_string(s) + " s";
    const long long m = s / 60;
    if (m < 60) return std::to_string(m) + " min " + std::to_string(s % 60) + " s";
    const long long h = m / 60;
    if (h < 24) return std::to_string(h) + " h " + std::to_string(m % 60) + " min";
    return std::to_string(h / 24) + " d " + std::to_string(h % 24) + " h";
}

std::string count(const std::string& n, std::string_view one, std::string_view many) {
    return n + " " + std::string{n == "1" ? one : many};
}

std::vector<const boost::json::value*> items(const boost::json::value* list) {
    std::vector<const boost::json::value*> result;
    if (list && list->is_array())
        for (const auto& item : list->as_array()) result.push_back(&item);
    return result;
}

// Columns padded to their widest cell, two spaces apart; the last column is not padded.
class Table {
public:
    explicit Table(std::vector<std::string> heading) { rows_.push_back(std::move(heading)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

    std::string text() const {
        std::vector<std::size_t> widths;
        for (const auto& row : rows_) {
            widths.resize(std::max(widths.size(), row.size()));
            for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
        std::string out;
        for (const auto& row : rows_) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                line += row[i];
                if (i + 1 < row.size()) line += std::string(widths[i] - displayWidth(row[i]) + 2, ' ');
            }
            out += line + "\n";
        }
        return out;
    }

private:
    // Characters, not bytes, so that a printer named in UTF-8 keeps its columns in line.
    static std::size_t displayWidth(const std::string& s) {
        return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    }
    std::vector<std::vector<std::string>> rows_;
};

std::string printerName(const boost::json::value& printer) {
    const std::string name = text(printer, "name", "");
    return name.empty() ? "-" : name;
}

std::string lastError(const boost::json::value& printer) {
    const auto* error = field(printer, "last_error");
    if (!error || !error->is_object()) return "-";
    std::string line = text(*error, "text", "");
    const std::string at = text(*error, "at", "");
    if (!at.empty()) line += (line.empty() ? "" : " ") + ("(" + at + ")");
    return line.empty() ? "-" : line;
}

} // namespace

std::string statusHost(const std::string& serverHost) {
    if (serverHost.empty() || serverHost == "0.0.0.0" || serverHost == "*") return "127.0.0.1";
    if (serverHost == "::" || serverHost == "[::]") return "::1";
    return serverHost;
}

bool offLoopback(const std::string& serverHost) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(serverHost, ec);
    return !ec && !address.is_loopback();
}

StatusAnswer fetchStatus(const StatusAddress& address, std::chrono::milliseconds deadline) {
    asio::io_context loop{1};
    StatusAnswer answer;
    asio::co_spawn(loop, ask(address, deadline, answer), [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& unexpected) {
            answer.outcome = StatusAnswer::Outcome::refused;
            answer.problem = hostPort(address.host, address.port) + ": " + unexpected.what();
        }
    });
    loop.run();
    return answer;
}

std::string statusTable(const boost::json::value& status) {
    std::string out = "rawspool " + text(status, "version", "?") + ", up " + duration(number(status, "uptime"));
    if (const std::string started = text(status, "started", ""); !started.empty()) out += " (since " + started + ")";
    out += "\n\n";

    const auto printers = items(field(status, "printers"));
    // What a printer says of itself has a column only where one is heard.
    const bool heard = std::any_of(printers.begin(), printers.end(), [](const boost::json::value* printer) {
        return text(*printer, "condition", "unknown") != "unknown";
    });
    Table printerTable{heard ? std::vector<std::string>{"PRINTER", "KIND", "DEVICE", "PRINTER SAYS", "STATE", "LAST ERROR"}
                             : std::vector<std::string>{"PRINTER", "KIND", "DEVICE", "STATE", "LAST ERROR"}};
    for (const auto* printer : printers) {
        std::vector<std::string> row{printerName(*printer), text(*printer, "kind"), text(*printer, "device")};
        if (heard) {
            std::string says = text(*printer, "condition_text", text(*printer, "condition"));
            if (const std::string reason = text(*printer, "condition_reason", ""); !reason.empty())
                says += " (" + reason + ")";
            row.push_back(says);
        }
        row.push_back(text(*printer, "state_text", text(*printer, "state")));
        row.push_back(lastError(*printer));
        printerTable.add(std::move(row));
    }
    out += printerTable.text();

    // Cloud links, where a printer has one.
    Table cloudTable{{"PRINTER", "CLOUD SERVER", "LAST POLL", "JOBS", "LAST ERROR"}};
    bool anyCloud = false;
    for (const auto* printer : printers) {
        const auto* cloud = field(*printer, "cloud");
        if (!cloud || !cloud->is_object()) continue;
        anyCloud = true;
        cloudTable.add({printerName(*printer), text(*cloud, "url"), text(*cloud, "last_poll", "-"),
                        "fetched " + whole(*cloud, "jobs_fetched"), lastError(*cloud)});
    }
    if (anyCloud) out += "\n" + cloudTable.text();

    Table jobTable{{"JOB", "PRINTER", "STATE", "SIZE", "DELIVERED", "CLIENT", "AGE"}};
    std::size_t jobsShown = 0;
    std::string totals;
    std::string more;
    for (const auto* printer : printers) {
        std::vector<const boost::json::value*> jobs;
        const auto* flight = field(*printer, "in_flight");
        const bool flying = flight && flight->is_object();
        if (flying) jobs.push_back(flight);
        // The queue may list (and count) the job in flight too: it is shown once, first.
        const auto* queue = field(*printer, "queue");
        bool flightListed = false;
        for (const auto* job : items(queue ? field(*queue, "list") : nullptr)) {
            if (flying && field(*job, "id") && field(*flight, "id") && *field(*job, "id") == *field(*flight, "id")) {
                flightListed = true;
                continue;
            }
            jobs.push_back(job);
        }
        const std::size_t listed = std::min(jobs.size(), jobsListed);
        for (std::size_t i = 0; i < listed; ++i) {
            const auto& job = *jobs[i];
            jobTable.add({whole(job, "id"), printerName(*printer), text(job, "state"), whole(job, "size"),
                          whole(job, "delivered"), text(job, "client"), duration(number(job, "age"))});
        }
        jobsShown += listed;
        const std::string queued = queue ? whole(*queue, "jobs") : "-";
        const std::string bytes = queue ? whole(*queue, "bytes") : "-";
        // What waits beyond the rows shown.
        const auto counted = queue ? number(*queue, "jobs") : std::nullopt;
        const long long shown = static_cast<long long>(listed) - (flying && flightListed ? 0 : flying ? 1 : 0);
        const long long rest = counted ? static_cast<long long>(*counted) - shown : 0;
        if (rest > 0)
            more += "... and " + std::to_string(rest) + " more queued" +
                    (printers.size() > 1 ? " for " + printerName(*printer) : std::string{}) + "\n";
        totals += "queue" + (printers.size() > 1 ? " of " + printerName(*printer) : std::string{}) + ": " +
                  count(queued, "job", "jobs") + ", " + count(bytes, "byte", "bytes") + "\n";
    }
    out += "\n";
    if (jobsShown > 0) out += jobTable.text() + more + "\n";
    out += totals;

    const auto* clients = field(status, "clients");
    out += "clients: " + (clients ? whole(*clients, "connected") : std::string{"-"}) + " connected, " +
           (clients ? whole(*clients, "waiting") : std::string{"-"}) + " waiting\n";
    return out;
}

} // namespace rawspool
