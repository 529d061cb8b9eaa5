// The dispatcher. A job leaves the queue only when every one of its parts has reached the
// printer; a failed part stops the job there, and the next attempt, a second later, resumes
// at that part, so no part is sent twice and none is skipped.
#include "spool/spooler.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "loop/grid_timer.hpp"
#include "loop/pause.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace rawspool {

namespace {

// After a failure the printer gets a second before the job is tried again, so a missing
// printer costs a few lines a second rather than a flood.
constexpr std::chrono::milliseconds retryPause{1000};

// After this long without a job, memory kept for the next jobs goes back to the system.
constexpr std::chrono::seconds quietTime{2};

std::string writeLine(std::size_t length, std::size_t part, std::size_t count, std::chrono::milliseconds delay) {
    return std::string{texts::writing} + std::to_string(length) + std::string{texts::writingPart} +
           std::to_string(part) + "/" + std::to_string(count) + std::string{texts::writingDelay} +
           std::to_string(delay.count()) + ", " + logTimestamp(localClock());
}

} // namespace

Spooler::Spooler(boost::asio::io_context& loop, const PrinterSettings& settings, Printer& printer, PrinterReport& report,
                 JobMemory& memory, SpoolFolder* spool, LinePrinter lines)
    : loop_(loop), settings_(settings), printer_(printer), report_(report), memory_(memory), spool_(spool),
      lines_(std::move(lines)), queue_(toClock(settings.clientIdleTime)),
      jobArrived_(loop.get_executor()), partWritten_(loop.get_executor()), quietTimer_(loop) {
    if (spool_) store_ = std::make_unique<SpoolStore>(loop, *spool_, memory_, lines_);
    printer_.reportTo(report_);
    printer_.onProgress([this] {
        if (sending_) recordProgress(*sending_);
    });
    report_.listQueueWith([this](std::vector<JobStatus>& into) { listQueue(into); });
}

JobStatus Spooler::statusOf(const PrintJob& job, JobState state) const {
    return {job.number, job.size, job.delivered, job.client, job.arrived, state, job.from};
}

// The jobs in the order they print: those of the printer's open document first.
void Spooler::listQueue(std::vector<JobStatus>& into) const {
    for (const InDocument& entry : document_.jobs) into.push_back(statusOf(entry.job, JobState::printing));
    queue_.forEach([&](const PrintJob& job) {
        const bool started = (&job == attempting_ && &job != untouchedInPause_) || job.delivered > 0 || job.nextPart > 1;
        into.push_back(statusOf(job, started ? JobState::printing : JobState::queued));
    });
}

PrintJob Spooler::newJob(std::size_t size) {
    PrintJob job;
    job.bytes = store_ ? store_->allocate(size) : memory_.allocate(size);
    job.size = size;
    return job;
}

void Spooler::add(PrintJob job) {
    job.arrived = Clock::now();
    job.run = queue_.runFor(job.client, job.arrived);
    accept(std::move(job), {});
}

void Spooler::addWhole(PrintJob job, Queued queued) {
    job.arrived = Clock::now();
    job.run = queue_.soleRun(job.arrived);
    accept(std::move(job), std::move(queued));
}

void Spooler::accept(PrintJob job, Queued queued) {
    if (!spool_) {
        enqueue(std::move(job), queued);
        return;
    }
    store_->keep(std::move(job), [this, queued = std::move(queued)](PrintJob kept, bool onDisk) {
        enqueue(std::move(kept), queued, onDisk);
    });
}

void Spooler::clientEnded(std::uint64_t client) {
    queue_.clientEnded(client);
    jobArrived_.notify(); // the printer may have been kept for it
}

void Spooler::enqueue(PrintJob job, const Queued& queued, bool kept) {
    lines_(std::string{texts::added} + std::to_string(job.size) + std::string{texts::addedEnd} +
              logTimestamp(localClock()));
    if (store_) store_->queued(job);
    job.number = report_.newJobId();
    const std::uint64_t id = job.number;
    queue_.push(std::move(job));
    jobArrived_.notify();
    report_.changed();
    if (queued) queued(id, kept);
}

Spooler::Cancelling Spooler::cancel(std::uint64_t id) {
    for (const InDocument& entry : document_.jobs)
        if (entry.job.number == id) return Cancelling::started;
    const PrintJob* found = queue_.find(id);
    if (!found) return Cancelling::unknown;
    const bool held = found == attempting_ && found != untouchedInPause_;
    if (held || found->delivered > 0 || found->nextPart > 1) return Cancelling::started;
    PrintJob job = *queue_.remove(id);
    if (store_) store_->removed(job);
    lines_(std::string{texts::cancelled} + std::to_string(id) + std::string{texts::cancelledBytes} +
              std::to_string(job.size) + std::string{texts::cancelledEnd});
    report_.finished(statusOf(job, JobState::cancelled));
    job.bytes.reset();
    noteJobRemoved();
    jobArrived_.notify(); // the dispatcher may be waiting for the run it belonged to
    return Cancelling::cancelled;
}

void Spooler::restore(SpoolFolder::Recovery recovery) {
    for (const std::string& name : recovery.damaged)
        lines_(std::string{texts::spoolDamaged} + recovery.damagedFolder + ": " + name);
    for (const auto& [name, reason] : recovery.setAside)
        lines_(std::string{texts::spoolSetAside} + recovery.damagedFolder + ": " + name + ": " + reason);
    for (const auto& [name, reason] : recovery.left) lines_(std::string{texts::spoolLeft} + name + ": " + reason);
    lines_(std::string{texts::spoolFolder} + spool_->name() + std::string{texts::spoolRecovered} +
              std::to_string(recovery.jobs.size()) + std::string{texts::spoolBytes} + std::to_string(recovery.bytes));
    // Each client's jobs together again, as they were queued.
    std::stable_sort(recovery.jobs.begin(), recovery.jobs.end(),
                     [](const PrintJob& a, const PrintJob& b) { return a.run < b.run; });
    for (PrintJob& job : recovery.jobs) {
        // Cut as before the restart, the job resumes at its first part not known to be printed.
        job.delivered = job.firstByte;
        const std::size_t bytesPerPart = partSize(job.size, settings_.partSize);
        if (job.firstByte % bytesPerPart == 0) {
            job.nextPart = job.firstByte / bytesPerPart + 1;
            job.firstByte = 0;
        }
        store_->restored(job);
        job.number = report_.newJobId();
    }
    queue_.restore(std::move(recovery.jobs));
    store_->prepare();
}

void Spooler::start() {
    spawn(loop_, lines_.prefix() + "Dispatcher", dispatch());
}

boost::asio::awaitable<void> Spooler::dispatch() {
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

boost::asio::awaitable<void> Spooler::dispatchOnce(GridTimer& ticks) {
    if (queue_.empty() && document_.jobs.empty()) report_.setState(PrinterState::idle);
    // Nothing to send and nothing to let go of: no timer is armed until a job comes.
    if (queue_.empty() && !printer_.holdsDevice() && !document_.open) co_await jobArrived_.wait();
    if (stopping_) co_return;
    co_await ticks.next();
    if (stopping_) co_return;
    const Clock::time_point now = Clock::now();
    if (document_.open && !queue_.runHasMore(document_.run)) {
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

boost::asio::awaitable<void> Spooler::sendHeadJob(PrintJob& job) {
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
        noteJobRemoved();
        if (printer_.takesDocuments() && !stopping_) co_await endDocument();
        co_return;
    }
    if (stopping_) co_return; // the stop ends the document
    // What the document took prints; the rest comes again in a new one.
    if (printer_.takesDocuments()) {
        co_await endDocument();
        if (const auto lost = printer_.takeLostPart()) job.nextPart = std::min(job.nextPart, *lost);
        recordProgress(job);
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

boost::asio::awaitable<void> Spooler::endDocument() {
    co_await printer_.drain();
    settleDocument();
}

// After the printer's document ended (or could not be seen to end): the jobs handed over whole
// into it are printed if the system took it, else they print again, first.
void Spooler::settleDocument() {
    const std::optional<bool> taken = printer_.takeDocumentEnd();
    document_.open = false;
    if (document_.jobs.empty()) return;
    std::vector<InDocument> jobs = std::move(document_.jobs);
    document_.jobs.clear();
    if (taken.value_or(false)) {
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

void Spooler::finishJob(PrintJob& job) {
    lines_(texts::removed);
    report_.finished(statusOf(job, JobState::printed));
    if (store_) store_->removed(job);
    noteJobRemoved();
}

// Sends the head job from its first undelivered part; true when all of it was delivered.
boost::asio::awaitable<bool> Spooler::sendParts(PrintJob& job) {
    const std::chrono::milliseconds delay = settings_.delay;
    // Bytes printed before a restart with another part size are not sent again.
    const std::size_t remaining = job.size - job.firstByte;
    const std::size_t bytesPerPart = partSize(remaining, settings_.partSize);
    const std::size_t count = partCount(remaining, bytesPerPart);
    printer_.beginParts(job.number, job.nextPart - 1);
    for (std::size_t number = job.nextPart; number <= count; ++number) {
        if (stopping_) co_return false; // the job stays, from this part on
        const std::size_t offset = job.firstByte + (number - 1) * bytesPerPart;
        const std::size_t length = std::min(bytesPerPart, job.size - offset);
        lines_(writeLine(length, number, count, delay));
        Part part{nullptr, length, number};
        if (!job.bytes) {
            auto loading = store_->loadPart(job, offset, length, part.bytes); // named: see Worker::run
            if (!co_await std::move(loading)) co_return false;
        } else {
            part.bytes = std::shared_ptr<const unsigned char>(job.bytes, job.bytes.get() + offset);
        }
        writing_ = true;
        auto writing = printer_.write(std::move(part)); // named: see SharedPrinter::write
        const bool handedOver = co_await std::move(writing);
        writing_ = false;
        partWritten_.notify();
        // Where the job stands is known before the pause, so that a stop during the pause
        // records it. A part handed to the port may still fail on the line, also later.
        auto lost = printer_.takeLostPart();
        job.nextPart = firstUndeliveredPart(number, handedOver, lost);
        recordProgress(job);
        if (!handedOver || lost) co_return false;
        co_await pause(delay);
        lost = printer_.takeLostPart();
        job.nextPart = firstUndeliveredPart(number, true, lost);
        recordProgress(job);
        if (lost) co_return false;
    }
    if (printer_.takesDocuments()) co_return true; // printed once its document has ended
    // Delivered means written to the device, not just queued for it.
    co_await printer_.drain();
    if (const auto lost = printer_.takeLostPart()) {
        job.nextPart = firstUndeliveredPart(count, true, lost);
        recordProgress(job);
        co_return false;
    }
    recordProgress(job);
    co_return true;
}

// What is known to have reached the printer: the parts before the next one to send, as far
// as their writes are known to have ended; recorded in the job's file on the spool's worker,
// in order with the job's other disk work (the stop waits for it).
void Spooler::recordProgress(PrintJob& job) {
    const std::size_t remaining = job.size - job.firstByte;
    const std::size_t bytesPerPart = partSize(remaining, settings_.partSize);
    const std::size_t written = printer_.partsWritten(job.nextPart - 1);
    // Of the part after those, what the device has already taken for good.
    const std::size_t taken = printer_.bytesTakenOf(written + 1);
    const std::size_t delivered = job.firstByte + std::min(remaining, written * bytesPerPart + taken);
    if (delivered == job.delivered) return;
    job.delivered = delivered;
    report_.changed();
    if (store_) store_->recordDelivered(job, delivered);
}

boost::asio::awaitable<void> Spooler::stop() {
    stopping_ = true;
    report_.setState(PrinterState::stopping);
    jobArrived_.notify();
    if (store_) store_->stop(); // the connections it held back have been closed
    quietTimer_.cancel();
    // The part being handed over is let finish (a write to a share may take a while).
    if (writing_) co_await partWritten_.waitUntil(Clock::now() + std::chrono::seconds{5});
    co_await printer_.release(std::chrono::seconds{3});
    settleDocument();
    if (PrintJob* head = queue_.next(Clock::now())) recordProgress(*head); // writes that ended meanwhile
    if (store_) { // what the disk was handed is done before the stop ends
        auto settling = store_->settle(); // named: see Worker::run
        co_await std::move(settling);
    }
}

Spooler::Totals Spooler::queued() const {
    Totals totals;
    queue_.forEach([&totals](const PrintJob& job) {
        ++totals.jobs;
        totals.bytes += job.size - job.delivered;
    });
    if (store_)
        store_->forEachWaiting([&totals](const PrintJob& job) {
            ++totals.jobs;
            totals.bytes += job.size;
        });
    for (const InDocument& entry : document_.jobs) {
        ++totals.jobs;
        totals.bytes += entry.job.size - entry.job.delivered;
    }
    return totals;
}

void Spooler::noteJobRemoved() {
    lastRemoval_ = Clock::now();
    if (!quietTimerArmed_) armQuietTimer();
}

void Spooler::armQuietTimer() {
    quietTimerArmed_ = true;
    quietTimer_.expires_at(lastRemoval_ + quietTime);
    quietTimer_.async_wait([this](const boost::system::error_code& ec) {
        quietTimerArmed_ = false;
        if (!ec) releaseMemoryWhenQuiet();
    });
}

void Spooler::releaseMemoryWhenQuiet() {
    if (!queue_.empty()) return; // the next removal arms the timer again
    if (Clock::now() - lastRemoval_ < quietTime) {
        armQuietTimer(); // jobs went on after it was armed: the quiet counts from the last
        return;
    }
    if (store_) store_->releaseIdle();
    memory_.releaseIdle();
}

} // namespace rawspool
