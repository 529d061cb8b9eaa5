// The dispatcher. A job leaves the queue only when every one of its parts has reached the
// printer; a failed part stops the job there, and the next attempt, a second later, resumes
// at that part, so no part is sent twice and none is skipped.
#include "spool/dispatcher.hpp"

#include "console/console.hpp"
#include "loop/loop.hpp"
#include "output/writer.hpp"
#include "settings/config.hpp"
#include "spool/job_memory.hpp"
#include "spool/job_queue.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace rawspool {

namespace {

std::int64_t buffer = 0;
std::int64_t delay = 0;

// After a failure the printer gets a second before the job is tried again, so a missing
// printer costs a few lines a second rather than a flood.
constexpr long long retryPauseMs = 1000;

std::string writeLine(std::size_t length, std::size_t part, std::size_t count) {
    return "Write " + std::to_string(length) + " bytes de (Part " + std::to_string(part) + "/" +
           std::to_string(count) + "), delay: " + std::to_string(delay) + ", " + logTimestamp(localClock());
}

// Sends the head job from its first undelivered part; true when all of it was delivered.
asio::awaitable<bool> sendParts(PrintJob& job) {
    const std::size_t bytesPerPart = partSize(job.size, buffer);
    const std::size_t count = partCount(job.size, bytesPerPart);
    for (std::size_t number = job.partsDelivered + 1; number <= count; ++number) {
        const std::size_t offset = (number - 1) * bytesPerPart;
        const std::size_t length = std::min(bytesPerPart, job.size - offset);
        printLine(writeLine(length, number, count));
        Part part{std::shared_ptr<const unsigned char>(job.bytes, job.bytes.get() + offset), length, number};
        auto writing = writeDirect(std::move(part), delay); // named: see toSharedPrinter
        const bool written = co_await std::move(writing);
        const auto lost = takeLostPart(); // a part handed to the port may fail later on the line
        if (!written || lost) {
            job.partsDelivered = std::min(written ? count + 1 : number, lost.value_or(count + 1)) - 1;
            co_return false;
        }
        job.partsDelivered = number;
    }
    // Delivered means written to the device, not just queued for it.
    co_await drainOutput();
    if (const auto lost = takeLostPart()) {
        job.partsDelivered = std::min(job.partsDelivered, *lost - 1);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> sendHeadJob() {
    // The deque keeps references to its elements valid while connections append at the tail.
    PrintJob& job = queue.front();
    const bool delivered = co_await sendParts(job);
    if (delivered) {
        printLine("Removiendo Index 0");
        queue.pop_front();
        estado = States::ok;
        co_return;
    }
    co_await pause(retryPauseMs);
    estado = States::ok;
}

asio::awaitable<void> releaseAfterPause() {
    co_await pause(delay);
    serialPort = nullptr;
    estado = States::ok;
}

// After this long without a job, memory kept for the next jobs goes back to the system.
constexpr auto quietTime = std::chrono::seconds{2};
std::chrono::steady_clock::time_point lastJob;
bool memoryReleased = true;

void releaseMemoryWhenQuiet() {
    if (memoryReleased || std::chrono::steady_clock::now() - lastJob < quietTime) return;
    releaseIdleJobMemory();
    memoryReleased = true;
}

} // namespace

std::size_t partSize(std::size_t jobSize, std::int64_t bufferSetting) {
    if (bufferSetting <= 0) return jobSize; // no sensible division: the job goes whole
    return static_cast<std::size_t>(bufferSetting);
}

std::size_t partCount(std::size_t jobSize, std::size_t partBytes) {
    if (partBytes == 0) return jobSize == 0 ? 0 : 1;
    return (jobSize + partBytes - 1) / partBytes;
}

void dispatchTick() {
    if (estado != States::ok) return;
    if (!queue.empty()) {
        estado = States::printing;
        lastJob = std::chrono::steady_clock::now();
        memoryReleased = false;
        spawn("Dispatcher", sendHeadJob());
        return;
    }
    releaseMemoryWhenQuiet();
    if (Config::connection != "serial" || !serialPort) return;
    if (!serialPort->isOpen()) {
        serialPort = nullptr; // its open failed: the next job starts afresh
        return;
    }
    estado = States::printing;
    serialPort->close();
    spawn("Port release", releaseAfterPause());
}

void startDispatcher(std::int64_t bufferSetting, std::int64_t delaySetting, std::int64_t periodMs) {
    buffer = bufferSetting;
    delay = delaySetting;
    startRepeating(periodMs, dispatchTick);
}

} // namespace rawspool
