#include "output/installed_printer.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "loop/pause.hpp"

#include <algorithm>

namespace rawspool {

Failure printerFailure(const char* operation, const std::string& name, const Failure& system) {
    return Failure{system.code, "Printer '" + name + "': " + operation + " failed: " + system.text + " (error " +
                                    std::to_string(system.code) + ")"};
}

InstalledPrinter::InstalledPrinter(boost::asio::io_context& loop, std::string name)
    : loop_(loop), name_(std::move(name)), queue_(std::make_shared<PrintQueue>(name_)), worker_(loop),
      endedAtStop_(loop.get_executor()) {}

void InstalledPrinter::beginParts(std::uint64_t job, std::size_t written) {
    printed_ = written;
    lost_.reset();
    if (documentOpen_) { // the next job of the same client joins the open document
        documentFirst_ = written + 1;
        lastWritten_ = written;
        return;
    }
    job_ = job;
}

std::string InstalledPrinter::title(std::size_t firstPart) const {
    std::string text = "rawspool job " + std::to_string(job_);
    if (firstPart > 1) text += ", from part " + std::to_string(firstPart);
    return text;
}

boost::asio::awaitable<bool> InstalledPrinter::write(Part part) {
    if (name_.empty()) {
        fail(std::string{texts::noPrinterName});
        co_return false;
    }
    if (!documentOpen_) {
        // Named awaitables: see worker.hpp.
        auto starting = worker_.run([queue = queue_, title = title(part.number)] { return queue->startDocument(title); });
        const Result<> started = co_await std::move(starting);
        if (!started) {
            fail(started.failure().text);
            co_return false;
        }
        documentOpen_ = true;
        documentFirst_ = part.number;
        lastWritten_ = part.number - 1;
    }
    const std::size_t number = part.number;
    auto writing = worker_.run([queue = queue_, part = std::move(part)] { return queue->write(part.bytes.get(), part.size); });
    const Result<> written = co_await std::move(writing);
    if (written) {
        lastWritten_ = number;
        co_return true;
    }
    fail(written.failure().text);
    auto ending = endDocument(); // the failure has its line; the end's own is not shown
    co_await std::move(ending);
    co_return false;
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
        printed_ = std::max(printed_, lastWritten_);
    } else if (lastWritten_ >= documentFirst_) {
        lost_ = documentFirst_; // nothing of the document is known to print: it comes again
    }
    documentEnd_ = ended.ok();
    co_return ended;
}

boost::asio::awaitable<void> InstalledPrinter::drain() {
    if (!documentOpen_) co_return;
    auto ending = endDocument();
    const Result<> ended = co_await std::move(ending);
    if (!ended) fail(ended.failure().text);
}

boost::asio::awaitable<void> InstalledPrinter::release(std::chrono::milliseconds most) {
    // A job cut by the stop: what its document took prints, and the rest comes at the next
    // start. The end is given `most` to come back.
    if (!documentOpen_) co_return;
    auto ended = std::make_shared<bool>(false);
    spawn(loop_, "Printer", endAtStop(ended));
    if (!*ended) co_await endedAtStop_.waitUntil(std::chrono::steady_clock::now() + most);
}

boost::asio::awaitable<void> InstalledPrinter::endAtStop(std::shared_ptr<bool> ended) {
    auto ending = endDocument();
    co_await std::move(ending);
    *ended = true;
    endedAtStop_.notify();
}

} // namespace rawspool
