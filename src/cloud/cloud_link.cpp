#include "cloud/cloud_link.hpp"

#include "cloud/durable_file.hpp"
#include "cloud/raster.hpp"
#include "console/texts.hpp"
#include "loop/grid_timer.hpp"
#include "loop/pause.hpp"
#include "loop/spawn.hpp"

#include <algorithm>
#include <cstring>

namespace rawspool::cloud {

namespace {

// The journal's file in the printer's spool folder.
constexpr std::string_view journalName = "cloud-jobs";

std::string inFolder(const std::string& folder, std::string_view name) {
    if (folder.ends_with('/') || folder.ends_with('\\')) return folder + std::string(name);
    return folder + "/" + std::string(name);
}

} // namespace

CloudLink::CloudLink(boost::asio::io_context& loop, PrinterUnit& unit, LinePrinter lines)
    : loop_(loop), unit_(unit), settings_(unit.settings()), report_(unit.report()), lines_(std::move(lines)),
      wake_(loop.get_executor()), ended_(loop.get_executor()) {}

CloudLink::~CloudLink() { *alive_ = false; }

Result<> CloudLink::open() {
    Result<ServerUrl> url = parseServerUrl(settings_.cloudUrl);
    if (!url) return url.failure();
    url_ = url.value();
    if (settings_.cloudInterval < 1) return Failure{0, "cloud_interval takes a whole number of seconds from 1"};
    if (settings_.cloudId.empty()) {
        mac_ = derivedMac(machineIdentity(), settings_.name);
    } else if (const auto mac = macForm(settings_.cloudId)) {
        mac_ = *mac;
    } else {
        return Failure{0, "cloud_id " + settings_.cloudId + " is not a MAC address (six pairs of hex digits)"};
    }
    ClientOptions options;
    options.caFile = settings_.cloudCa;
    if (!settings_.cloudToken.empty()) options.authorization = basicAuthorization(settings_.cloudToken);
    auto client = makeHttpsClient(loop_, url_, options);
    if (!client) return client.failure();
    client_ = std::move(client.value());
    journal_ = std::make_unique<TokenJournal>(
        settings_.spoolFolder.empty() ? std::string{} : inFolder(settings_.spoolFolder, journalName));
    if (Result<> loaded = journal_->load(); !loaded)
        return Failure{loaded.failure().code, "the journal " + journal_->path() + " does not read: " + loaded.failure().text};
    for (const TokenJournal::Entry& entry : journal_->open())
        if (entry.id != 0) ourIds_.insert(entry.id);
    report_.watchFinished([this, alive = std::weak_ptr<bool>(alive_)](const JobStatus& job) {
        if (alive.expired() || !ourIds_.contains(job.id)) return;
        wake_.notify(); // confirmed at once, and the server asked for its next job
    });
    status_.url = settings_.cloudUrl;
    report_.setCloud(status_);
    return {};
}

void CloudLink::start() {
    running_ = true;
    spawn(loop_, lines_.prefix() + "Cloud link", run());
}

boost::asio::awaitable<void> CloudLink::stop() {
    stopping_ = true;
    if (client_) client_->cancel();
    wake_.notify();
    while (running_) {
        auto waiting = ended_.wait(); // named awaitable: see worker.hpp
        co_await std::move(waiting);
    }
}

boost::asio::awaitable<void> CloudLink::run() {
    const auto period = std::chrono::seconds{settings_.cloudInterval};
    const Clock::time_point start = Clock::now();
    while (!stopping_) {
        try {
            auto cycling = cycle(); // named awaitable: see worker.hpp
            co_await std::move(cycling);
        } catch (const std::exception&) {
            reportUnexpected(lines_.prefix() + "Cloud link", std::current_exception());
        }
        if (stopping_) break;
        auto waiting = wake_.waitUntil(nextGridPoint(start, period, Clock::now())); // named awaitable
        co_await std::move(waiting);
    }
    running_ = false;
    ended_.notify();
}

void CloudLink::failed(const std::string& reason) {
    status_.lastError = reason;
    status_.lastErrorAt = WallClock::now();
    report_.setCloud(status_);
    if (!failing_ || reason != lastFailure_) lines_(std::string{texts::cloudFailed} + reason);
    failing_ = true;
    lastFailure_ = reason;
}

void CloudLink::answered() {
    status_.lastPoll = WallClock::now();
    report_.setCloud(status_);
    if (failing_) lines_(std::string{texts::cloudAnswersAgain});
    failing_ = false;
    lastFailure_.clear();
}

void CloudLink::noteJournal(const Result<>& written) {
    if (!written) failed("the journal " + journal_->path() + " is not written: " + written.failure().text);
}

std::string CloudLink::jobFrom(std::uint64_t seq) const { return "cloud " + url_.host + " job " + std::to_string(seq); }

std::optional<JobStatus> CloudLink::findJob(const TokenJournal::Entry& entry) const {
    if (entry.id != 0)
        if (const auto found = report_.job(entry.id)) return found->job;
    // Kept, but the line that names its id did not reach the journal: by where it came from.
    const std::string from = jobFrom(entry.seq);
    for (const JobStatus& job : report_.snapshot().queue)
        if (job.from == from) return job;
    for (const JobStatus& job : report_.finishedJobs())
        if (job.from == from) return job;
    // Kept, and killed before the spool's book named where it came from: a job of its size
    // that came from no one known, and that no other entry holds.
    for (const JobStatus& job : report_.snapshot().queue)
        if (job.from.empty() && job.size == entry.size && !ourIds_.contains(job.id)) return job;
    return std::nullopt;
}

boost::asio::awaitable<bool> CloudLink::confirm(const TokenJournal::Entry& entry, std::string_view code) {
    Request request{"DELETE", withQuery(url_.path, confirmationQuery(mac_, uniqueId_, std::string(code), entry.token)), {}, {}};
    auto sending = client_->send(request); // named awaitable: see worker.hpp
    Result<Response> answer = co_await std::move(sending);
    if (stopping_) co_return false;
    if (!answer) {
        failed(answer.failure().text);
        co_return false;
    }
    // A server that no longer knows the job has nothing left to clear.
    if (answer.value().status / 100 != 2 && answer.value().status != 404) {
        failed("the server answered " + std::to_string(answer.value().status) + " to the confirmation");
        co_return false;
    }
    answered();
    if (entry.seq != 0) noteJournal(journal_->confirmed(entry.seq)); // 0: refused, never kept
    ourIds_.erase(entry.id);
    lines_(std::string{texts::cloudJobConfirmed} + std::string(code));
    co_return true;
}

// Confirms each job of ours that has finished; whether one is still to print.
boost::asio::awaitable<bool> CloudLink::confirmFinished() {
    bool pending = false;
    for (TokenJournal::Entry entry : journal_->open()) {
        if (stopping_) co_return pending;
        if (keeping_.contains(entry.seq)) {
            pending = true;
            continue;
        }
        const std::optional<JobStatus> job = findJob(entry);
        if (!job) {
            // Never kept: the server still has it and offers it again.
            noteJournal(journal_->forget(entry.seq));
            continue;
        }
        if (entry.id != job->id) {
            noteJournal(journal_->kept(entry.seq, job->id));
            entry.id = job->id;
            ourIds_.insert(job->id);
        }
        if (job->state == JobState::printed) {
            auto confirming = confirm(entry, "200 OK"); // named awaitable: see worker.hpp
            co_await std::move(confirming);
        } else if (job->state == JobState::cancelled) {
            auto confirming = confirm(entry, "500 Cancelled at the printer's service"); // named awaitable
            co_await std::move(confirming);
        } else {
            pending = true;
        }
    }
    co_return pending;
}

void CloudLink::keep(std::vector<unsigned char> bytes, const std::optional<std::string>& token,
                     const std::string& mediaType) {
    // In the journal first: a job that reaches the spool is always known by its token.
    Result<std::uint64_t> seq = journal_->fetched(token, bytes.size());
    if (!seq) {
        lines_(std::string{texts::cloudJobNotKept} + seq.failure().text);
        return;
    }
    lines_(std::string{texts::cloudJobFetched} + std::to_string(bytes.size()) + std::string{texts::cloudJobFetchedBytes} +
           mediaType + ")");
    ++status_.jobsFetched;
    report_.setCloud(status_);
    const std::uint64_t number = seq.value();
    keeping_.insert(number);
    PrintJob job = unit_.newJob(bytes.size());
    if (!bytes.empty()) std::memcpy(job.bytes.get(), bytes.data(), bytes.size());
    job.from = jobFrom(number);
    unit_.addWhole(std::move(job), [this, number, alive = std::weak_ptr<bool>(alive_)](std::uint64_t id, bool) {
        if (alive.expired()) return;
        keeping_.erase(number);
        ourIds_.insert(id);
        noteJournal(journal_->kept(number, id));
        // It may have printed already (a small job on an idle printer): confirmed at once.
        wake_.notify();
    });
}

boost::asio::awaitable<void> CloudLink::fetch(const PollAnswer& answer, const std::string& mediaType) {
    Request request{"GET", withQuery(url_.path, jobQuery(mac_, uniqueId_, mediaType, answer.jobToken)), {}, {}};
    auto sending = client_->send(request); // named awaitable: see worker.hpp
    Result<Response> fetched = co_await std::move(sending);
    if (stopping_) co_return;
    TokenJournal::Entry refused{0, answer.jobToken, 0, false};
    if (!fetched) {
        if (fetched.failure().text == bodyTooLarge) {
            lines_(std::string{texts::cloudJobRefused} + fetched.failure().text + ", told the server 521");
            auto confirming = confirm(refused, "521 Job too large"); // named awaitable
            co_await std::move(confirming);
            co_return;
        }
        failed(fetched.failure().text);
        co_return;
    }
    if (fetched.value().status != 200) {
        failed("the server answered " + std::to_string(fetched.value().status) + " to the job's GET");
        co_return;
    }
    answered();
    std::vector<unsigned char> bytes = std::move(fetched.value().body);
    if (mediaType == pngMedia) {
        Result<std::vector<unsigned char>> rendered = renderPng(bytes, settings_.printerStatus, settings_.cloudWidth);
        if (!rendered) {
            lines_(std::string{texts::cloudJobRefused} + rendered.failure().text + ", told the server 511");
            auto confirming = confirm(refused, "511 Media decoding error"); // named awaitable
            co_await std::move(confirming);
            co_return;
        }
        bytes = std::move(rendered.value());
    }
    keep(std::move(bytes), answer.jobToken, mediaType);
}

boost::asio::awaitable<void> CloudLink::take(const PollAnswer& offer) {
    const TokenJournal::Entry* known = offer.jobToken ? journal_->find(*offer.jobToken) : nullptr;
    if (known && known->confirmed) {
        // Printed and confirmed, and offered again: the confirmation did not reach it.
        const TokenJournal::Entry again = *known;
        auto confirming = confirm(again, "200 OK"); // named awaitable: see worker.hpp
        co_await std::move(confirming);
        co_return;
    }
    // Ours and not yet printed; or, with no token to tell, the server's one job may be ours.
    if (known || (!offer.jobToken && !journal_->open().empty())) co_return;
    const std::optional<std::string> media = chooseMediaType(offer.mediaTypes, settings_.printerStatus);
    if (media) {
        auto fetching = fetch(offer, *media); // named awaitable: see worker.hpp
        co_await std::move(fetching);
        co_return;
    }
    lines_(std::string{texts::cloudJobRefused} + "no media type this printer takes, told the server 510");
    const TokenJournal::Entry refused{0, offer.jobToken, 0, false};
    auto confirming = confirm(refused, "510 Incompatible media type"); // named awaitable
    co_await std::move(confirming);
}

boost::asio::awaitable<std::optional<PollAnswer>> CloudLink::poll(const Poll& poll) {
    const Request request{"POST", url_.path, "application/json", pollBody(poll)};
    auto sending = client_->send(request); // named awaitable: see worker.hpp
    Result<Response> reply = co_await std::move(sending);
    if (stopping_) co_return std::nullopt;
    if (!reply) {
        failed(reply.failure().text);
        co_return std::nullopt;
    }
    if (reply.value().status / 100 != 2) {
        failed("the server answered " + std::to_string(reply.value().status) + " to the poll");
        co_return std::nullopt;
    }
    const std::string body(reply.value().body.begin(), reply.value().body.end());
    Result<PollAnswer> answer = readPollAnswer(body);
    if (!answer) {
        failed(answer.failure().text);
        co_return std::nullopt;
    }
    answered();
    co_return std::move(answer.value());
}

boost::asio::awaitable<void> CloudLink::cycle() {
    auto confirming = confirmFinished(); // named awaitable: see worker.hpp
    const bool pending = co_await std::move(confirming);
    // Client actions are answered by a poll at once rather than at the next interval.
    std::vector<ActionResult> results;
    for (int polls = 0; polls < 4 && !stopping_; ++polls) {
        const PrinterStatus printer = report_.snapshot();
        Poll state;
        state.printerMac = mac_;
        state.uniqueId = uniqueId_;
        state.statusCode = statusCode(printer.condition, printer.state);
        state.printingInProgress = pending;
        state.actions = std::move(results);
        auto polling = poll(state); // named awaitable: see worker.hpp
        const std::optional<PollAnswer> answer = co_await std::move(polling);
        if (!answer) break;
        results = answerActions(answer->actions, settings_.printerStatus, settings_.cloudInterval, uniqueId_);
        // A printer that cannot print fetches nothing: the server keeps the job meanwhile.
        if (answer->jobReady && isOnline(state.statusCode)) {
            auto taking = take(*answer); // named awaitable: see worker.hpp
            co_await std::move(taking);
        }
        if (results.empty()) break;
    }
}

} // namespace rawspool::cloud
