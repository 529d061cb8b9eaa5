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
      partWritten_(loop.get_executor()), printerBack_(loop.get_executor()), stallWatch_(loop.get_executor()) {
    printer_.reportTo(report_);
    printer_.onProgress([this] {
        if (job_) recordBytes(*job_, printer_.delivered().bytes);
    });
}

bool Dispatcher::hasStarted(const PrintJob& job) const {
    return &job == job_ || job.delivered > 0 || job.nextPart > 1;
}

JobState Dispatcher::stateOf(const PrintJob& job) const {
    if (job.number == unconfirmed_) return JobState::delivered;
    return hasStarted(job) ? JobState::printing : JobState::queued;
}

void Dispatcher::start() {
    spawn(loop_, lines_.prefix() + "Dispatcher", dispatch());
    if (settings_.printerStallTime > std::chrono::milliseconds::zero())
        spawn(loop_, lines_.prefix() + "Dispatcher", watchStall());
}

// The transitions. A stop overrides them all: once halted the dispatcher stays stopped (after
// the answer to the part in flight).
void Dispatcher::toActivity(Activity next) {
    if (stopping()) {
        activity_ = Activity::stopped;
        stallWatch_.notify();
        return;
    }
    const bool moved = movesBytes();
    activity_ = next;
    if (!moved && movesBytes()) {
        lastMove_ = Clock::now();
        stallWatch_.notify();
    }
}

void Dispatcher::beginAttempt(PrintJob& job) {
    job_ = &job;
    toActivity(Activity::starting);
}

// The attempt lets go of the job: from now on it may leave the queue (if it had not started).
void Dispatcher::endAttempt(Activity next) {
    job_ = nullptr;
    toActivity(next);
}

// Whether bytes handed to the printer are due to reach the device: a part being handed over,
// its pause while it is not yet written, the drain.
bool Dispatcher::movesBytes() const {
    switch (activity_) {
    case Activity::sending:
    case Activity::draining: return true;
    case Activity::pausing: return printer_.delivered().bytes < handedTo_;
    default: return false;
    }
}

void Dispatcher::halt() {
    if (!stopping()) activity_ = activity_ == Activity::sending ? Activity::stopping : Activity::stopped;
    runHalt_->store(true);
    report_.setState(PrinterState::stopping);
    jobArrived_.notify();
    printerBack_.notify();
    stallWatch_.notify();
}

void Dispatcher::conditionChanged(PrinterCondition condition) {
    if (condition != PrinterCondition::notTakingData) beforeStall_.reset(); // the printer said something newer
    if (canPrint(condition)) {
        report_.setHold({});
        printerBack_.notify();
        return;
    }
    runHalt_->store(true); // a run in flight stops at its next part
    report_.setHold(holdReason()); // the queue holds: its jobs are shown held
    // and the printer held (not printing) until it takes a part again
    if (job_ || !queue_.empty()) report_.setState(PrinterState::retrying);
}

std::string Dispatcher::holdReason() const {
    std::string reason{conditionText(printer_.condition())};
    if (!report_.conditionReason().empty()) reason += " (" + report_.conditionReason() + ")";
    return reason;
}

// While the printer cannot print, the dispatcher waits, and the jobs are shown held; then it
// goes on as `after`. False once stopped.
boost::asio::awaitable<bool> Dispatcher::holdWhileUnable(Activity after) {
    if (stopping()) co_return false;
    if (canPrint(printer_.condition())) co_return true;
    toActivity(Activity::holding);
    report_.setState(PrinterState::retrying);
    while (!canPrint(printer_.condition()) && !stopping()) co_await printerBack_.wait();
    toActivity(after);
    co_return !stopping();
}

boost::asio::awaitable<void> Dispatcher::dispatch() {
    GridTimer ticks{loop_.get_executor(), settings_.interval};
    while (!stopping()) {
        bool failed = false;
        try {
            co_await dispatchOnce(ticks);
        } catch (const std::exception&) {
            reportUnexpected(lines_.prefix() + "Dispatcher", std::current_exception());
            failed = true;
        }
        // The job stays at the head, resumed from its first part not known to be printed.
        if (failed) {
            endAttempt(Activity::waiting);
            co_await pause(retryPause);
        }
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
    if (stopping()) co_return;
    // With no period a tick is a turn of the loop: a job just printed ended in a turn of its
    // own (every printer answers a part from the loop's queue), and a job's arrival wakes the
    // dispatcher in a turn of its own; either is this one's tick.
    const bool ticked = (activity_ == Activity::printed || woken) && settings_.interval <= std::chrono::milliseconds::zero();
    toActivity(Activity::waiting);
    if (!ticked) co_await ticks.next();
    if (stopping()) co_return;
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
        // While the printer cannot print no job starts (and those waiting may still be cancelled).
        if (canPrint(printer_.condition())) co_await sendHeadJob(*job);
        else co_await holdWhileUnable(Activity::waiting);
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
    beginAttempt(job); // held until the attempt lets go of it, so not cancelled meanwhile
    const std::size_t resumeAt = job.nextPart;
    report_.setState(PrinterState::printing);
    report_.setInFlight(job.number);
    bool delivered = co_await sendParts(job);
    if (delivered && !printer_.takesDocuments()) delivered = co_await confirmJob(job);
    report_.setInFlight(std::nullopt);
    if (delivered && !printer_.takesDocuments()) {
        endAttempt(Activity::printed); // the job leaves the queue below
        finishJob(job);
        queue_.popHead();
        co_return;
    }
    if (delivered) { // handed over whole; the document stays open while more of the client's data comes
        endAttempt(Activity::waiting);
        document_.open = true;
        document_.run = job.run;
        document_.jobs.push_back({queue_.popHead(), resumeAt});
        co_return;
    }
    if (job.stored && job.stored->setAside) { // its file could not be read: moved aside, with its line
        endAttempt(Activity::waiting);
        queue_.popHead();
        if (jobLeft_) jobLeft_();
        if (printer_.takesDocuments() && !stopping()) co_await endDocument();
        co_return;
    }
    if (stopping()) { // the stop ends the document
        endAttempt(Activity::stopped);
        co_return;
    }
    co_await retryLater(job);
}

// After a failure: what the document took prints, the rest comes again in a new one, a second later.
boost::asio::awaitable<void> Dispatcher::retryLater(PrintJob& job) {
    if (printer_.takesDocuments()) {
        co_await endDocument();
        record(job, printer_.delivered());
    }
    report_.setState(PrinterState::retrying);
    // Nothing below touches the job: if none of it reached the printer, it may be cancelled
    // (and leave the queue) meanwhile.
    endAttempt(Activity::retrying);
    report_.changed(); // the job is listed as queued again
    co_await pause(retryPause);
    toActivity(Activity::waiting);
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

// Bytes printed before a restart with another part size are not sent again.
Dispatcher::PartPlan Dispatcher::planOf(const PrintJob& job) const {
    const std::size_t remaining = job.size - job.firstByte;
    const std::size_t bytesPerPart = partSize(remaining, settings_.partSize);
    return {job.firstByte, job.size, bytesPerPart, partCount(remaining, bytesPerPart)};
}

std::size_t Dispatcher::PartPlan::offset(std::size_t number) const {
    return std::min(size, firstByte + (number - 1) * bytesPerPart);
}

std::size_t Dispatcher::PartPlan::length(std::size_t number) const {
    return std::min(bytesPerPart, size - offset(number));
}

// Sends the head job from its first undelivered part; true when all of it was delivered. At
// each part boundary it holds while the printer cannot print, and goes on from there.
boost::asio::awaitable<bool> Dispatcher::sendParts(PrintJob& job) {
    const PartPlan plan = planOf(job);
    begun_ = job.number;
    handedTo_ = plan.offset(job.nextPart);
    printer_.begin(job.number, {job.nextPart, handedTo_});
    while (job.nextPart <= plan.count) {
        if (!co_await holdWhileUnable(Activity::starting)) co_return false; // the job stays, from this part on
        const std::size_t number = job.nextPart;
        // With no pause, the rest of a job held in memory only goes over in one run, where the
        // printer offers runs: no hand-off per part.
        const bool asRun = printer_.runs() && settings_.delay == std::chrono::milliseconds::zero() &&
                           number < plan.count && job.bytes && !job.stored;
        const bool taken = asRun ? co_await sendRun(job, plan) : co_await sendPart(job, plan);
        if (!taken || job.nextPart <= number) co_return false;
    }
    if (printer_.takesDocuments()) co_return true; // printed once its document has ended
    co_return co_await drainJob(job, plan);
}

// The rest of the job in one run. True when all of it went, or when a hold stopped it at a
// part boundary.
boost::asio::awaitable<bool> Dispatcher::sendRun(PrintJob& job, const PartPlan& plan) {
    std::vector<Part> parts;
    for (std::size_t number = job.nextPart; number <= plan.count; ++number) {
        const std::size_t at = plan.offset(number);
        parts.push_back(Part{std::shared_ptr<const unsigned char>(job.bytes, job.bytes.get() + at), plan.length(number),
                             number, at});
    }
    const auto lineOf = [count = plan.count, delay = settings_.delay](const Part& part) {
        return writeLine(part.size, part.number, count, delay);
    };
    handedTo_ = job.size;
    runHalt_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> halt = runHalt_;
    auto handing = handOver(job, printer_.runs()->sendRun(std::move(parts), lineOf, halt)); // named: see worker.hpp
    const bool taken = co_await std::move(handing);
    co_return taken && (job.nextPart > plan.count || (halt->load() && !stopping()));
}

// The job's next part, after its line; with a pause after it.
boost::asio::awaitable<bool> Dispatcher::sendPart(PrintJob& job, const PartPlan& plan) {
    const std::chrono::milliseconds delay = settings_.delay;
    const std::size_t number = job.nextPart;
    const std::size_t offset = plan.offset(number);
    const std::size_t length = plan.length(number);
    lines_(writeLine(length, number, plan.count, delay));
    Part part{nullptr, length, number, offset};
    if (!job.bytes) {
        toActivity(Activity::loading);
        auto loading = store_->loadPart(job, offset, length, part.bytes); // named: see Worker::run
        if (!co_await std::move(loading)) co_return false;
    } else {
        part.bytes = std::shared_ptr<const unsigned char>(job.bytes, job.bytes.get() + offset);
    }
    handedTo_ = offset + length;
    // Where the job stands is known before the pause, so that a stop during the pause
    // records it. A part handed over may still fail on the line, also later.
    auto handing = handOver(job, printer_.send(std::move(part))); // named: see worker.hpp
    if (!co_await std::move(handing) || job.nextPart <= number) co_return false;
    // With no pause the next part follows at once: the answer to this one has just come.
    if (delay > std::chrono::milliseconds::zero()) {
        toActivity(Activity::pausing);
        co_await pause(delay);
        record(job, printer_.delivered());
    }
    co_return true;
}

// Delivered means written to the device, not just queued for it.
boost::asio::awaitable<bool> Dispatcher::drainJob(PrintJob& job, const PartPlan& plan) {
    toActivity(Activity::draining);
    auto draining = printer_.drain(); // named awaitable: see worker.hpp
    const Result<bool> drained = co_await std::move(draining);
    toActivity(Activity::starting);
    if (!drained) tell(drained.failure());
    record(job, printer_.delivered());
    co_return drained && job.nextPart > plan.count;
}

// With a printer that is heard, a job drained is delivered, and printed only once the printer
// confirms it. It is never sent again: when the printer cannot confirm, or does not answer,
// it is asked again a second later, once it can print. True once confirmed; false at the stop
// (the job stays delivered, and is asked for again at the next start).
boost::asio::awaitable<bool> Dispatcher::confirmJob(PrintJob& job) {
    PrinterVoice* voice = printer_.voice();
    if (!voice) co_return true;
    unconfirmed_ = job.number;
    report_.changed();
    while (!stopping()) {
        toActivity(Activity::confirming);
        auto asking = voice->confirm(); // named awaitable: see worker.hpp
        const Result<bool> said = co_await std::move(asking);
        if (said && said.value()) break;
        if (!said) tell(said.failure());
        toActivity(Activity::starting);
        if (!stopping()) co_await printerBack_.waitUntil(Clock::now() + retryPause);
        if (!co_await holdWhileUnable(Activity::starting)) break;
    }
    const bool confirmed = !stopping();
    if (confirmed) unconfirmed_ = 0;
    co_return confirmed;
}

// Awaits the printer's answer to a part or a run of parts (the stop waits for it): a failure
// is told, and where the job stands recorded. True unless it failed.
boost::asio::awaitable<bool> Dispatcher::handOver(PrintJob& job, boost::asio::awaitable<Result<Delivery>> sending) {
    toActivity(Activity::sending);
    const Result<Delivery> sent = co_await std::move(sending);
    toActivity(Activity::starting); // halted meanwhile: stopped now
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
    bytesMoved();
    report_.progressed();
    if (store_) store_->recordDelivered(job, delivered);
}

// Bytes moved: a printer said not to take data has taken some, and is what it was before.
void Dispatcher::bytesMoved() {
    lastMove_ = Clock::now();
    if (!beforeStall_) return;
    auto [condition, reason] = std::move(*beforeStall_);
    beforeStall_.reset();
    printer_.reportCondition(condition, std::move(reason));
}

// While bytes are due at the device, a printer that takes none of them for the stall time is
// said not to take data (and the queue holds) until it takes some.
boost::asio::awaitable<void> Dispatcher::watchStall() {
    const Clock::duration stallTime = toClock(settings_.printerStallTime);
    while (!stopping()) {
        if (!movesBytes() || beforeStall_) {
            co_await stallWatch_.wait();
            continue;
        }
        const Clock::time_point due = lastMove_ + stallTime;
        if (Clock::now() < due) {
            co_await stallWatch_.waitUntil(due);
            continue;
        }
        beforeStall_.emplace(printer_.condition(), report_.conditionReason());
        printer_.reportCondition(PrinterCondition::notTakingData);
    }
}

boost::asio::awaitable<void> Dispatcher::finish() {
    // The part being handed over is let finish (a write to a share may take a while).
    if (activity_ == Activity::stopping) co_await partWritten_.waitUntil(Clock::now() + std::chrono::seconds{5});
    auto releasing = printer_.release(std::chrono::seconds{3}); // named awaitable: see worker.hpp
    const bool taken = co_await std::move(releasing);
    finishPrintedInDocument();
    settleDocument(taken);
    // Writes that ended meanwhile, of the job in hand.
    if (PrintJob* head = queue_.next(Clock::now()); head && head->number == begun_) record(*head, printer_.delivered());
}

} // namespace rawspool
