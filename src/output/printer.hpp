// The printer: where the parts of a job go. One implementation per kind of output, chosen
// once at start; the serial port's own concerns (opening on first need, parts lost on the
// line, the idle close and release) stay inside its implementation.
#pragma once

#include "console/console.hpp"
#include "output/part.hpp"
#include "settings/settings.hpp"
#include "status/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rawspool {

class Printer {
public:
    virtual ~Printer() = default;

    // Hands one part to the printer; prints its own failure and returns false for it.
    virtual boost::asio::awaitable<bool> write(Part part) = 0;

    // Of the parts of a job handed over, those known to have reached the device: the parts
    // before `written` when an attempt at the job (numbered `job` since the start) begins,
    // then each part as its write ends.
    virtual void beginParts(std::uint64_t job, std::size_t written) {
        (void)job;
        (void)written;
    }
    virtual std::size_t partsWritten(std::size_t handedOver) const { return handedOver; }

    // Of part `part`, not yet written whole, the bytes the device has taken for good: what a
    // restart need not send again (0 where that is not known).
    virtual std::size_t bytesTakenOf(std::size_t part) const {
        (void)part;
        return 0;
    }

    // Called as what the device has taken grows between the spooler's own looks.
    void onProgress(std::function<void()> progressed) { progressed_ = std::move(progressed); }

    // The lowest part number handed over whose write failed afterwards, once.
    virtual std::optional<std::size_t> takeLostPart() { return std::nullopt; }

    // Waits until everything handed over has reached the device (or a write failed). For a
    // printer that takes documents, this ends the open one.
    virtual boost::asio::awaitable<void> drain() { co_return; }

    // Whether consecutive jobs may share one document of the printer: then the spooler drains
    // only at the end of a client's run, and a job counts as printed once its document has
    // ended. `beginParts` while a document is open adds the job to it.
    virtual bool takesDocuments() const { return false; }

    // Once, after a document ended: whether the system took it (its jobs print) or not.
    virtual std::optional<bool> takeDocumentEnd() { return std::nullopt; }

    // Whether the printer holds a device that it lets go of when the queue is idle.
    virtual bool holdsDevice() const { return false; }

    // Lets go of that device; the wait that follows belongs to the release.
    virtual boost::asio::awaitable<void> releaseIdle() { co_return; }

    // At stop: lets go of the device, waiting at most `most` for what it still holds to be sent.
    virtual boost::asio::awaitable<void> release(std::chrono::milliseconds most) {
        (void)most;
        co_return;
    }

    // Where its state and failures are told, besides the console.
    void reportTo(PrinterReport& report) { report_ = &report; }

    // How its lines are printed (with its printer's name when the service has several).
    void printLinesWith(LinePrinter lines) { lines_ = std::move(lines); }

protected:
    // Prints a failure's line and keeps it as the printer's last error.
    void fail(const std::string& line);
    void print(std::string_view line) const { lines_(line); }
    void progressed() {
        if (progressed_) progressed_();
    }
    void reportState(PrinterState state) {
        if (report_) report_->setState(state);
    }

private:
    PrinterReport* report_ = nullptr;
    LinePrinter lines_;
    std::function<void()> progressed_;
};

// The printer a printer's settings name.
std::unique_ptr<Printer> makePrinter(boost::asio::io_context& loop, const PrinterSettings& settings);

// How the status names the output the settings choose ("serial", "shared", "printer"), and
// its device (the port, the share's path, the printer's name).
std::string outputName(OutputKind output);
std::string deviceName(const PrinterSettings& settings);

} // namespace rawspool
