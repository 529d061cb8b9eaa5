// The installed printer output: each client's run of jobs one raw document of the print
// spooler, its parts written one by one with the usual pause after each. A document's parts
// count as printed once the document has been handed over whole; after a failure the document
// is ended (what the system accepted of it prints) or dropped, and the next attempt sends the
// parts not known to be printed as a new document, so that no part is printed twice and none
// skipped.
#pragma once

#include "output/print_queue.hpp"
#include "output/printer.hpp"

#include "loop/wakeup.hpp"
#include "loop/worker.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace rawspool {

class InstalledPrinter final : public Printer {
public:
    // `server`: the print server the printer is on (see PrintQueue); empty: the system's own.
    // With `status` spooler, what the spooler says of the printer (and of the job last handed
    // to it) is read every `interval` and told as its condition.
    InstalledPrinter(boost::asio::io_context& loop, std::string name, std::string server = {},
                     StatusLanguage status = StatusLanguage::none,
                     std::chrono::milliseconds interval = std::chrono::milliseconds{1000});

    boost::asio::awaitable<Result<Delivery>> send(Part part) override;
    boost::asio::awaitable<Result<bool>> drain() override;
    bool takesDocuments() const override { return true; }
    boost::asio::awaitable<bool> release(std::chrono::milliseconds most) override;

private:
    void beginning(std::uint64_t job, Delivery start) override;
    std::string title(std::size_t firstPart) const;
    // Ends the open document; the parts written to it count as printed if the system took it.
    boost::asio::awaitable<Result<>> endDocument();
    boost::asio::awaitable<void> endAtStop(std::shared_ptr<std::optional<bool>> taken);
    void update();
    boost::asio::awaitable<void> watchSpooler();

    boost::asio::io_context& loop_;
    std::string name_;
    std::shared_ptr<PrintQueue> queue_; // used on the worker thread only
    Worker worker_;
    Wakeup endedAtStop_;
    std::uint64_t job_ = 0;
    bool documentOpen_ = false;
    bool documentFailed_ = false;   // a write to the open document failed, with its line
    std::size_t documentFirst_ = 0; // the first part in the open document
    std::size_t lastWritten_ = 0;   // the last part the open document took
    std::size_t lastWrittenEnd_ = 0; // and the byte it ends at
    std::size_t handedNext_ = 1;    // the part after the last one the open document took
    std::size_t printedEnd_ = 0;    // the bytes of the job known to be printed
    std::optional<std::size_t> lost_;
    // printer_status: spooler. The reading has a queue and a thread of its own, so that a
    // document's slow write does not delay it.
    std::chrono::milliseconds statusInterval_;
    std::shared_ptr<PrintQueue> statusQueue_; // used on the status worker's thread only
    std::unique_ptr<Worker> statusWorker_;
    Wakeup watchEnds_;
    bool released_ = false;
};

} // namespace rawspool
