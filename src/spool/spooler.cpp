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

Spooler::Spooler(asio::io_context& loop, const Settings& settings, Printer& printer, JobMemory& memory)
    : loop_(loop), settings_(settings), printer_(printer), memory_(memory), jobArrived_(loop.get_executor()),
      quietTimer_(loop) {}

PrintJob Spooler::newJob(std::size_t size) {
    return PrintJob{memory_.allocate(size), size};
}

void Spooler::add(PrintJob job) {
    printLine(std::string{texts::added} + std::to_string(job.size) + std::string{texts::addedEnd} +
              logTimestamp(localClock()));
    queue_.push_back(std::move(job));
    jobArrived_.notify();
}

void Spooler::start() {
    spawn(loop_, "Dispatcher", dispatch());
}

asio::awaitable<void> Spooler::dispatch() {
    GridTimer ticks{loop_.get_executor(), settings_.interval};
    for (;;) {
        bool failed = false;
        try {
            co_await dispatchOnce(ticks);
        } catch (const std::exception&) {
            reportUnexpected("Dispatcher", std::current_exception());
            failed = true;
        }
        // The job stays at the head, resumed from its first part not known to be printed.
        if (failed) co_await pause(retryPause);
    }
}

asio::awaitable<void> Spooler::dispatchOnce(GridTimer& ticks) {
    // Nothing to send and nothing to let go of: no timer is armed until a job comes.
    if (queue_.empty() && !printer_.holdsDevice()) co_await jobArrived_.wait();
    co_await ticks.next();
    if (!queue_.empty()) {
        co_await sendHeadJob();
    } else if (printer_.holdsDevice()) {
        co_await printer_.releaseIdle();
    }
}

asio::awaitable<void> Spooler::sendHeadJob() {
    PrintJob& job = queue_.front();
    const bool delivered = co_await sendParts(job);
    if (delivered) {
        printLine(texts::removed);
        queue_.pop_front();
        noteJobRemoved();
        co_return;
    }
    co_await pause(retryPause);
}

// Sends the head job from its first undelivered part; true when all of it was delivered.
asio::awaitable<bool> Spooler::sendParts(PrintJob& job) {
    const std::chrono::milliseconds delay = settings_.delay();
    const std::size_t bytesPerPart = partSize(job.size, settings_.partSize());
    const std::size_t count = partCount(job.size, bytesPerPart);
    for (std::size_t number = job.nextPart; number <= count; ++number) {
        const std::size_t offset = (number - 1) * bytesPerPart;
        const std::size_t length = std::min(bytesPerPart, job.size - offset);
        printLine(writeLine(length, number, count, delay));
        Part part{std::shared_ptr<const unsigned char>(job.bytes, job.bytes.get() + offset), length, number};
        auto writing = printer_.write(std::move(part)); // named: see SharedPrinter::write
        const bool handedOver = co_await std::move(writing);
        if (handedOver) co_await pause(delay);
        // A part handed to the port may still fail on the line.
        const auto lost = printer_.takeLostPart();
        job.nextPart = firstUndeliveredPart(number, handedOver, lost);
        if (!handedOver || lost) co_return false;
    }
    // Delivered means written to the device, not just queued for it.
    co_await printer_.drain();
    if (const auto lost = printer_.takeLostPart()) {
        job.nextPart = firstUndeliveredPart(count, true, lost);
        co_return false;
    }
    co_return true;
}

void Spooler::noteJobRemoved() {
    lastRemoval_ = Clock::now();
    if (!quietTimerArmed_) armQuietTimer();
}

void Spooler::armQuietTimer() {
    quietTimerArmed_ = true;
    quietTimer_.expires_at(lastRemoval_ + quietTime);
    quietTimer_.async_wait([this](const asio::error_code& ec) {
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
    memory_.releaseIdle();
}

} // namespace rawspool
