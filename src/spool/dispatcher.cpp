// A job leaves the queue only when every one of its parts has reached the printer; a failed
// part stops the job there, and the next attempt, a second later, resumes at that part, so no
// part is sent twice and none is skipped.
#include "spool/dispatcher.hpp"

#include "console/texts.hpp"
#include "loop/pause.hpp"
#include "loop/spawn.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace rawspool {

namespace {

// After a failure the printer gets a second before the job is tried again, so a missing
// printer costs a few lines a second rather than a flood.
constexpr std::chrono::milliseconds retryPause{1000};

std::string writeLine(std::size_t length, std::size_t part, std::size_t count, std::chrono::milliseconds delay) {
    return std::string{texts::writing} + std::to_string(length) + std::string{texts::writingPart} +
           std::to_string(part) + "/" + std::to_string(count) + std::string{texts::writingDelay} +
           std::to_string(delay.count()) + ", " + logTimestamp(localClock());
}

} // namespace

Dispatcher::Dispatcher(boost::asio::io_context& loop, const PrinterSettings& settings, JobQueue& queue,
                       Printer& printer, PrinterReport& report, SpoolStore* store, LinePrinter lines,
                       std::function<void()> jobLeft)
    : loop_(loop), settings_(settings), queue_(queue), printer_(printer), report_(report), store_(store),
      lines_(std::move(lines)), jobLeft_(std::move(jobLeft)), jobArrived_(loop.get_executor()),
      partWritten_(loop.get_executor()) {
    printer_.reportTo(report_);
    printer_.onProgress([this] {
        if (sending_) recordBytes(*sending_, printer_.delivered().bytes);
    });
}

bool Dispatcher::hasStarted(const PrintJob& job) const {
    return (&job == attempting_ && &job != untouchedInPause_) || job.delivered > 0 || job.nextPart > 1;
}

void Dispatcher::start() {
    spawn(loop_, lines_.prefix() + "Dispatcher", dispatch());
}

boost::asio::awaitable<void> Dispatcher::dispatch() {
    GridTimer ticks{loop_.get_executor(), settings_.interval};
    while (!stopping_) {
        bool failed = false;
        try {
            co_await dispatchOnce(ticks);
        } catch (const std::exception&) {
            reportUnexpected(lines_.prefix() + "Dispatcher", std::current_exception());
            failed = true;
        }
        // The job stays at the head, resumed from its first part not known to be printed.
        if (failed) co_await pause(retryPause);
    }
}

boost::asio::awaitable<void> Dispatcher::dispatchOnce(GridTimer& ticks) {
    if (queue_.empty() && document_.jobs.empty()) report_.setState(PrinterState::idle);
    // Nothing to send and nothing to let go of: no timer is armed until a job comes.
    bool woken = false;
    if (queue_.empty() && !printer_.holdsDevice() && !document_.open) {
        co_await jobArrived_.wait();
        woken = true;
    }
    if (stopping_) co_return;
    // With no period a tick is a turn of the loop: a job just printed ended in a turn of its
    // own (every printer answers a part from the loop's queue), and a job's arrival wakes the
    // dispatcher in a turn of its own; either is this one's tick.
    const bool ticked = (justPrinted_ || woken) && settings_.interval <= std::chrono::milliseconds::zero();
    justPrinted_ = false;
    if (!ticked) co_await ticks.next();
    if (stopping_) co_return;
    const Clock::time_point now = Clock::now();
    if (document_.open) finishPrintedInDocument();
    const bool runGoesOn = printer_.documentFollowsRun() ? queue_.runMayHaveMore(document_.run, now)
                                                         : queue_.runHasMore(document_.run);
    if (document_.open && !runGoesOn) {
        // A tick found nothing more of the client: the document ends, and prints. (A spooler
        // prints a document once it has ended, so it is not kept open for a client that may
        // send again: its next receipt would wait for it.)
        co_await endDocument();
    } else if (PrintJob* job = queue_.next(now)) {
        co_await sendHeadJob(*job);
    } else if (queue_.empty() && !document_.open) {
        if (printer_.holdsDevice()) co_await printer_.releaseIdle();
    } else if (const auto until = queue_.holdEnds()) {
        // The client being printed may send more: the others wait until it has gone quiet.
        co_await jobArrived_.waitUntil(*until);
    } else {
        co_await jobArrived_.wait();
    }
}

boost::asio::awaitable<void> Dispatcher::sendHeadJob(PrintJob& job) {
    struct Attempting { // held by reference until the attempt ends, so not cancelled meanwhile (but see below)
        PrintJob*& attempting;
        ~Attempting() { attempting = nullptr; }
    } attempting{attempting_ = &job};
    const std::size_t resumeAt = job.nextPart;
    report_.setState(PrinterState::printing);
    report_.setInFlight(job.number);
    struct Sending { // however the attempt ends
        PrintJob*& sending;
        ~Sending() { sending = nullptr; }
    } sending{sending_ = &job};
    const bool delivered = co_await sendParts(job);
    sending_ = nullptr; // the job may leave the queue below
    report_.setInFlight(std::nullopt);
    if (delivered && !printer_.takesDocuments()) {
        finishJob(job);
        queue_.popHead();
        justPrinted_ = true;
        co_return;
    }
    if (delivered) { // handed over whole; the document stays open while more of the client's data comes
        document_.open = true;
        document_.run = job.run;
        document_.jobs.push_back({queue_.popHead(), resumeAt});
        co_return;
    }
    if (job.stored && job.stored->setAside) { // its file could not be read: moved aside, with its line
        queue_.popHead();
        if (jobLeft_) jobLeft_();
        if (printer_.takesDocuments() && !stopping_) co_await endDocument();
        co_return;
    }
    if (stopping_) co_return; // the stop ends the document
    // What the document took prints; the rest comes again in a new one.
    if (printer_.takesDocuments()) {
        co_await endDocument();
        record(job, printer_.delivered());
    }
    report_.setState(PrinterState::retrying);
    // Nothing below touches the job: if none of it reached the printer, it may be cancelled
    // (and leave the queue) meanwhile.
    struct Pausing {
        PrintJob*& untouched;
        ~Pausing() { untouched = nullptr; }
    } pausing{untouchedInPause_ = job.delivered == 0 && job.nextPart == 1 ? &job : nullptr};
    report_.changed(); // the job is listed as queued again
    co_await pause(retryPause);
}

boost::asio::awaitable<void> Dispatcher::endDocument() {
    auto draining = printer_.drain(); // named awaitable: see worker.hpp
    const Result<bool> drained = co_await std::move(draining);
    if (!drained) tell(drained.failure());
    finishPrintedInDocument();
    settleDocument(drained && drained.value());
}

// After the printer's document ended (or could not be seen to end): the jobs handed over whole
// into it are printed if the system took it, else they print again, first.
void Dispatcher::settleDocument(bool taken) {
    document_.open = false;
    if (document_.jobs.empty()) return;
    std::vector<InDocument> jobs = std::move(document_.jobs);
    document_.jobs.clear();
    if (taken) {
        for (InDocument& entry : jobs) finishJob(entry.job);
        return;
    }
    std::vector<PrintJob> again;
    for (InDocument& entry : jobs) {
        entry.job.nextPart = entry.resumeAt;
        again.push_back(std::move(entry.job));
    }
    queue_.pushFront(std::move(again));
}

void Dispatcher::finishJob(PrintJob& job) {
    lines_(texts::removed);
    report_.finished(statusOf(job, JobState::printed));
    if (store_) store_->removed(job);
    if (jobLeft_) jobLeft_();
}

// A failure the printer answered with: its line, and the printer's last error. What the
// system said of it, where the line does not say it, goes into the last error too and onto
// standard error, once while the same failure comes again at every attempt.
void Dispatcher::tell(const Failure& failure) {
    if (!failure.repeated) lines_(failure.text);
    if (failure.detail.empty()) {
        report_.failed(failure.text);
        return;
    }
    const std::string said = failure.text + ": " + failure.detail;
    report_.failed(said);
    if (said == lastSaid_) return;
    lastSaid_ = said;
    printError(lines_.prefix() + said);
}

// Sends the head job from its first undelivered part; true when all of it was delivered.
boost::asio::awaitable<bool> Dispatcher::sendParts(PrintJob& job) {
    const std::chrono::milliseconds delay = settings_.delay;
    // Bytes printed before a restart with another part size are not sent again.
    const std::size_t remaining = job.size - job.firstByte;
    const std::size_t bytesPerPart = partSize(remaining, settings_.partSize);
    const std::size_t count = partCount(remaining, bytesPerPart);
    const auto partOffset = [&](std::size_t number) {
        return std::min(job.size, job.firstByte + (number - 1) * bytesPerPart);
    };
    begun_ = job.number;
    printer_.begin(job.number, {job.nextPart, partOffset(job.nextPart)});
    for (std::size_t number = job.nextPart; number <= count; ++number) {
        if (stopping_) co_return false; // the job stays, from this part on
        // With no pause, the rest of a job held in memory only goes over in one run, where the
        // printer offers runs: no hand-off per part.
        RunSender* runs = printer_.runs();
        if (runs && delay == std::chrono::milliseconds::zero() && number < count && job.bytes && !job.stored) {
            std::vector<Part> parts;
            for (std::size_t next = number; next <= count; ++next) {
                const std::size_t at = partOffset(next);
                parts.push_back(Part{std::shared_ptr<const unsigned char>(job.bytes, job.bytes.get() + at),
                                     std::min(bytesPerPart, job.size - at), next, at});
            }
            const auto lineOf = [count, delay](const Part& part) {
                return writeLine(part.size, part.number, count, delay);
            };
            auto handing = handOver(job, runs->sendRun(std::move(parts), lineOf, halted_)); // named: see worker.hpp
            if (!co_await std::move(handing) || job.nextPart <= count) co_return false;
            break;
        }
        const std::size_t offset = partOffset(number);
        const std::size_t length = std::min(bytesPerPart, job.size - offset);
        lines_(writeLine(length, number, count, delay));
        Part part{nullptr, length, number, offset};
        if (!job.bytes) {
            auto loading = store_->loadPart(job, offset, length, part.bytes); // named: see Worker::run
            if (!co_await std::move(loading)) co_return false;
        } else {
            part.bytes = std::shared_ptr<const unsigned char>(job.bytes, job.bytes.get() + offset);
        }
        // Where the job stands is known before the pause, so that a stop during the pause
        // records it. A part handed over may still fail on the line, also later.
        auto handing = handOver(job, printer_.send(std::move(part))); // named: see worker.hpp
        if (!co_await std::move(handing) || job.nextPart <= number) co_return false;
        // With no pause the next part follows at once: the answer to this one has just come.
        if (delay > std::chrono::milliseconds::zero()) {
            co_await pause(delay);
            record(job, printer_.delivered());
            if (job.nextPart <= number) co_return false;
        }
    }
    if (printer_.takesDocuments()) co_return true; // printed once its document has ended
    // Delivered means written to the device, not just queued for it.
    auto draining = printer_.drain(); // named awaitable: see worker.hpp
    const Result<bool> drained = co_await std::move(draining);
    if (!drained) tell(drained.failure());
    record(job, printer_.delivered());
    co_return drained && job.nextPart > count;
}

// Awaits the printer's answer to a part or a run of parts (the stop waits for it): a failure
// is told, and where the job stands recorded. True unless it failed.
boost::asio::awaitable<bool> Dispatcher::handOver(PrintJob& job, boost::asio::awaitable<Result<Delivery>> sending) {
    writing_ = true;
    const Result<Delivery> sent = co_await std::move(sending);
    writing_ = false;
    partWritten_.notify();
    if (!sent) tell(sent.failure());
    if (sent) lastSaid_.clear(); // the printer took it: a failure after it is said again
    record(job, sent ? sent.value() : printer_.delivered());
    finishPrintedInDocument();
    co_return sent.ok();
}

// Jobs of the open document that the printer already has leave it now, printed.
void Dispatcher::finishPrintedInDocument() {
    std::size_t printed = printer_.takePrinted();
    if (printed == 0) return;
    printed = std::min(printed, document_.jobs.size());
    for (std::size_t i = 0; i < printed; ++i) finishJob(document_.jobs[i].job);
    document_.jobs.erase(document_.jobs.begin(), document_.jobs.begin() + static_cast<std::ptrdiff_t>(printed));
}

void Dispatcher::record(PrintJob& job, const Delivery& delivery) {
    job.nextPart = delivery.nextPart;
    recordBytes(job, delivery.bytes);
}

// What is known to have reached the printer, recorded in the job's file on the spool's
// worker, in order with the job's other disk work (the stop waits for it).
void Dispatcher::recordBytes(PrintJob& job, std::size_t delivered) {
    if (delivered == job.delivered) return;
    job.delivered = delivered;
    report_.progressed();
    if (store_) store_->recordDelivered(job, delivered);
}

void Dispatcher::halt() {
    stopping_ = true;
    halted_->store(true);
    report_.setState(PrinterState::stopping);
    jobArrived_.notify();
}

boost::asio::awaitable<void> Dispatcher::finish() {
    // The part being handed over is let finish (a write to a share may take a while).
    if (writing_) co_await partWritten_.waitUntil(Clock::now() + std::chrono::seconds{5});
    auto releasing = printer_.release(std::chrono::seconds{3}); // named awaitable: see worker.hpp
    const bool taken = co_await std::move(releasing);
    finishPrintedInDocument();
    settleDocument(taken);
    // Writes that ended meanwhile, of the job in hand.
    if (PrintJob* head = queue_.next(Clock::now()); head && head->number == begun_) record(*head, printer_.delivered());
}

} // namespace rawspool
