#include "output/installed_printer.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "loop/spawn.hpp"
#include "loop/grid_timer.hpp"
#include "loop/pause.hpp"

#include <algorithm>

namespace rawspool {

Failure printerFailure(const char* operation, const std::string& name, const Failure& system) {
    return Failure{system.code, "Printer '" + name + "': " + operation + " failed: " + system.text + " (error " +
                                    std::to_string(system.code) + ")"};
}

InstalledPrinter::InstalledPrinter(boost::asio::io_context& loop, std::string name, std::string server,
                                   StatusLanguage status, std::chrono::milliseconds interval)
    : loop_(loop), name_(std::move(name)), queue_(std::make_shared<PrintQueue>(name_, server)), worker_(loop),
      endedAtStop_(loop.get_executor()), statusInterval_(interval), watchEnds_(loop.get_executor()) {
    if (status != StatusLanguage::spooler || name_.empty()) return;
    statusQueue_ = std::make_shared<PrintQueue>(name_, std::move(server));
    statusWorker_ = std::make_unique<Worker>(loop);
    spawn(loop_, "Printer status", watchSpooler());
}

// Read at once, then on a grid of the interval, until the printer is released at the stop.
// A spooler that cannot be asked says nothing of the printer: it is not answering.
boost::asio::awaitable<void> InstalledPrinter::watchSpooler() {
    const Clock::time_point start = Clock::now();
    while (!released_) {
        // Named awaitable: see worker.hpp.
        auto reading = statusWorker_->run([queue = statusQueue_, job = queue_->lastJob()] { return queue->readCondition(job); });
        const Result<SpoolerCondition> read = co_await std::move(reading);
        if (released_) break;
        if (read)
            reportCondition(read.value().condition, read.value().reason);
        else
            reportCondition(PrinterCondition::notAnswering, read.failure().text);
        co_await watchEnds_.waitUntil(nextGridPoint(start, statusInterval_, Clock::now()));
    }
}

void InstalledPrinter::beginning(std::uint64_t job, Delivery start) {
    printedEnd_ = start.bytes;
    handedNext_ = start.nextPart;
    lost_.reset();
    if (documentOpen_) { // the next job of the same client joins the open document
        documentFirst_ = start.nextPart;
        lastWritten_ = start.nextPart - 1;
        lastWrittenEnd_ = start.bytes;
        return;
    }
    job_ = job;
}

// A part the open document took prints once it has ended; it is not sent again meanwhile.
void InstalledPrinter::update() {
    setDelivered({firstUndeliveredPart(handedNext_ - 1, true, lost_), printedEnd_});
}

std::string InstalledPrinter::title(std::size_t firstPart) const {
    std::string text = "rawspool job " + std::to_string(job_);
    if (firstPart > 1) text += ", from part " + std::to_string(firstPart);
    return text;
}

boost::asio::awaitable<Result<Delivery>> InstalledPrinter::send(Part part) {
    if (name_.empty()) co_return Failure{0, std::string{texts::noPrinterName}};
    if (!documentOpen_) {
        // Named awaitables: see worker.hpp.
        auto starting = worker_.run([queue = queue_, title = title(part.number)] { return queue->startDocument(title); });
        const Result<> started = co_await std::move(starting);
        if (!started) co_return started.failure();
        documentOpen_ = true;
        documentFailed_ = false;
        documentFirst_ = part.number;
        lastWritten_ = part.number - 1;
        lastWrittenEnd_ = part.offset;
    }
    const std::size_t number = part.number;
    const std::size_t end = part.offset + part.size;
    auto writing = worker_.run([queue = queue_, part = std::move(part)] { return queue->write(part.bytes.get(), part.size); });
    const Result<> wrote = co_await std::move(writing);
    if (!wrote) {
        // What the document took still prints if it ends well: the drain that follows ends it,
        // without a line of its own (the failure has its line).
        documentFailed_ = true;
        co_return wrote.failure();
    }
    lastWritten_ = number;
    lastWrittenEnd_ = end;
    handedNext_ = number + 1;
    update();
    co_return delivered();
}

boost::asio::awaitable<Result<>> InstalledPrinter::endDocument() {
    documentOpen_ = false;
    auto ending = worker_.run([queue = queue_] {
        Result<> ended = queue->endDocument();
        if (!ended) queue->abandonDocument();
        return ended;
    });
    Result<> ended = co_await std::move(ending);
    if (ended) {
        printedEnd_ = std::max(printedEnd_, lastWrittenEnd_);
    } else if (lastWritten_ >= documentFirst_) {
        lost_ = documentFirst_; // nothing of the document is known to print: it comes again
    }
    update();
    co_return ended;
}

boost::asio::awaitable<Result<bool>> InstalledPrinter::drain() {
    if (!documentOpen_) co_return false;
    const bool failedWrite = documentFailed_;
    auto ending = endDocument();
    const Result<> ended = co_await std::move(ending);
    if (ended) co_return true;
    if (failedWrite) co_return false; // the write's failure was told; the end's is not
    co_return ended.failure();
}

boost::asio::awaitable<bool> InstalledPrinter::release(std::chrono::milliseconds most) {
    released_ = true;
    watchEnds_.notify();
    // A job cut by the stop: what its document took prints, and the rest comes at the next
    // start. The end is given `most` to come back.
    if (!documentOpen_) co_return false;
    auto taken = std::make_shared<std::optional<bool>>();
    spawn(loop_, "Printer", endAtStop(taken));
    if (!*taken) co_await endedAtStop_.waitUntil(std::chrono::steady_clock::now() + most);
    co_return taken->value_or(false);
}

boost::asio::awaitable<void> InstalledPrinter::endAtStop(std::shared_ptr<std::optional<bool>> taken) {
    auto ending = endDocument();
    const Result<> ended = co_await std::move(ending);
    *taken = ended.ok();
    endedAtStop_.notify();
}

} // namespace rawspool
