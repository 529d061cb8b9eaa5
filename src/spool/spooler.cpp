// The intake side: jobs come in, become durable, are queued, listed and cancelled; the
// dispatcher takes them from the queue.
#include "spool/spooler.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>

namespace rawspool {

namespace {

// After this long without a job, memory kept for the next jobs goes back to the system.
constexpr std::chrono::seconds quietTime{2};

} // namespace

Spooler::Spooler(boost::asio::io_context& loop, const PrinterSettings& settings, Printer& printer, PrinterReport& report,
                 JobMemory& memory, SpoolFolder* spool, LinePrinter lines)
    : settings_(settings), report_(report), memory_(memory), spool_(spool), lines_(std::move(lines)),
      store_(spool_ ? std::make_unique<SpoolStore>(loop, *spool_, memory_, lines_) : nullptr),
      queue_(toClock(settings.clientIdleTime)),
      dispatcher_(loop, settings, queue_, printer, report, store_.get(), lines_, [this] { noteJobRemoved(); }),
      quietTimer_(loop), allKept_(loop.get_executor()) {
    report_.listQueueWith([this](std::vector<JobStatus>& into) { listQueue(into); });
    if (store_) store_->reportFailuresTo([this](const std::string& line) { report_.failed(line); });
    if (spool_) {
        book_ = std::make_unique<JobBook>(loop, *spool_, lines_);
        report_.recordFinishedWith([this](const JobStatus& job) { book_->finished(job); });
    }
}

// What the book holds once it turns: the jobs kept in the folder, and the last finished ones.
JobBook::Live Spooler::liveInBook() const {
    JobBook::Live live;
    const auto keptOne = [&live](const PrintJob& job) {
        if (job.stored) live.queued.emplace_back(job.stored->sequence, statusOf(job, JobState::queued));
    };
    dispatcher_.forEachInDocument(keptOne);
    queue_.forEach(keptOne);
    live.finished.assign(report_.finishedJobs().begin(), report_.finishedJobs().end());
    return live;
}

// The jobs in the order they print: those of the printer's open document first.
void Spooler::listQueue(std::vector<JobStatus>& into) const {
    dispatcher_.forEachInDocument([&](const PrintJob& job) { into.push_back(statusOf(job, JobState::printing)); });
    queue_.forEach([&](const PrintJob& job) {
        into.push_back(statusOf(job, dispatcher_.stateOf(job)));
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
    job.received = std::chrono::system_clock::now();
    job.run = queue_.runFor(job.client, job.arrived);
    accept(std::move(job), {});
}

void Spooler::addWhole(PrintJob job, Queued queued) {
    job.arrived = Clock::now();
    job.received = std::chrono::system_clock::now();
    job.run = queue_.soleRun(job.arrived);
    accept(std::move(job), std::move(queued));
}

void Spooler::accept(PrintJob job, Queued queued) {
    if (!spool_) {
        enqueue(std::move(job), queued);
        return;
    }
    ++keeping_;
    store_->keep(std::move(job), [this, queued = std::move(queued)](PrintJob kept, bool onDisk) {
        enqueue(std::move(kept), queued, onDisk);
        if (--keeping_ == 0) allKept_.notify();
    });
}

void Spooler::clientEnded(std::uint64_t client) {
    queue_.clientEnded(client);
    dispatcher_.wake(); // the printer may have been kept for it
}

void Spooler::enqueue(PrintJob job, const Queued& queued, bool kept) {
    lines_(std::string{texts::added} + std::to_string(job.size) + std::string{texts::addedEnd} +
              logTimestamp(localClock()));
    if (store_) store_->queued(job);
    job.number = report_.newJobId();
    // Its id and where it came from stay with it in the folder, before any answer names the id.
    if (book_ && kept && job.stored) book_->queued(job.stored->sequence, statusOf(job, JobState::queued));
    const std::uint64_t id = job.number;
    queue_.push(std::move(job));
    dispatcher_.wake();
    report_.changed();
    if (queued) queued(id, kept);
}

Spooler::Cancelling Spooler::cancel(std::uint64_t id) {
    bool inDocument = false;
    dispatcher_.forEachInDocument([&](const PrintJob& job) { inDocument = inDocument || job.number == id; });
    if (inDocument) return Cancelling::started;
    const PrintJob* found = queue_.find(id);
    if (!found) return Cancelling::unknown;
    if (dispatcher_.hasStarted(*found)) return Cancelling::started;
    PrintJob job = *queue_.remove(id);
    if (store_) store_->removed(job);
    lines_(std::string{texts::cancelled} + std::to_string(id) + std::string{texts::cancelledBytes} +
              std::to_string(job.size) + std::string{texts::cancelledEnd});
    report_.finished(statusOf(job, JobState::cancelled));
    job.bytes.reset();
    noteJobRemoved();
    dispatcher_.wake(); // the dispatcher may be waiting for the run it belonged to
    return Cancelling::cancelled;
}

void Spooler::restore(SpoolFolder::Recovery recovery) {
    for (const std::string& name : recovery.damaged)
        lines_(std::string{texts::spoolDamaged} + recovery.damagedFolder + ": " + name);
    for (const auto& [name, reason] : recovery.setAside)
        lines_(std::string{texts::spoolSetAside} + recovery.damagedFolder + ": " + name + ": " + reason);
    for (const auto& [name, reason] : recovery.dropped) lines_(std::string{texts::spoolDropped} + name + ": " + reason);
    for (const auto& [name, reason] : recovery.left) lines_(std::string{texts::spoolLeft} + name + ": " + reason);
    lines_(std::string{texts::spoolFolder} + spool_->name() + std::string{texts::spoolRecovered} +
              std::to_string(recovery.jobs.size()) + std::string{texts::spoolBytes} + std::to_string(recovery.bytes));
    // Each client's jobs together again, as they were queued.
    std::stable_sort(recovery.jobs.begin(), recovery.jobs.end(),
                     [](const PrintJob& a, const PrintJob& b) { return a.run < b.run; });
    // Each keeps the id it was given, its arrival and its client, as the book has them; new ids
    // are larger than every id it names.
    JobBook::Contents book = book_->read();
    report_.idTaken(book.largestId);
    std::set<std::uint64_t> ids;
    for (PrintJob& job : recovery.jobs) {
        const auto entry = job.stored ? book.queued.find(job.stored->sequence) : book.queued.end();
        if (entry != book.queued.end() && entry->second.size == job.size && ids.insert(entry->second.id).second) {
            job.number = entry->second.id;
            job.from = entry->second.from;
            job.received = entry->second.received;
        } else {
            job.number = report_.newJobId();
        }
    }
    report_.restoreHistory(std::move(book.finished));
    for (PrintJob& job : recovery.jobs) {
        // Cut as before the restart, the job resumes at its first part not known to be printed.
        job.delivered = job.firstByte;
        const std::size_t bytesPerPart = partSize(job.size, settings_.partSize);
        if (job.firstByte % bytesPerPart == 0) {
            job.nextPart = job.firstByte / bytesPerPart + 1;
            job.firstByte = 0;
        }
        store_->restored(job);
    }
    queue_.restore(std::move(recovery.jobs));
    book_->begin([this] { return liveInBook(); });
    store_->recovered();
}

boost::asio::awaitable<void> Spooler::stop() {
    dispatcher_.halt();
    // What the clients sent up to the stop is queued (and kept) before the stop says what is left.
    while (keeping_ > 0) co_await allKept_.wait();
    if (store_) store_->stop(); // the connections it held back have been closed
    quietTimer_.cancel();
    auto finishing = dispatcher_.finish(); // named awaitable: see worker.hpp
    co_await std::move(finishing);
    if (store_) { // what the disk was handed is done before the stop ends
        auto settling = store_->settle(); // named: see Worker::run
        co_await std::move(settling);
    }
    if (book_) book_->flush();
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
    dispatcher_.forEachInDocument([&totals](const PrintJob& job) {
        ++totals.jobs;
        totals.bytes += job.size - job.delivered;
    });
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
