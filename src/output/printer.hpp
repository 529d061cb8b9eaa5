// The printer: where the parts of a job go. One implementation per kind of output, chosen
// once at start; each part is answered with where the job stands (or the part's failure).
// The serial port's own concerns (opening on first need, parts handed over but not yet
// written or lost on the line later, the idle close and release) stay inside its
// implementation.
#pragma once

#include "console/console.hpp"
#include "console/result.hpp"
#include "output/part.hpp"
#include "settings/settings.hpp"
#include "status/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rawspool {

// A printer that takes parts which follow one another with no pause between them, each after
// its line, on its own thread: one hand-off for the run rather than one per part. `lineOf`
// gives a part's line (it is called on that thread, and the line is printed on the loop before
// any later line). The run stops before the next part once `halt` is set. The answer is the
// printer's `send`'s for the last part tried: where the job stands, or that part's failure
// (`delivered` then tells how far the run got).
class RunSender {
public:
    using LineOf = std::function<std::string(const Part&)>;
    virtual boost::asio::awaitable<Result<Delivery>> sendRun(std::vector<Part> parts, LineOf lineOf,
                                                             std::shared_ptr<const std::atomic<bool>> halt) = 0;

protected:
    ~RunSender() = default;
};

// A printer that is heard (printer_status): besides telling its condition as it changes (see
// Printer::reportCondition), it can say when it has processed everything it was sent.
class PrinterVoice {
public:
    // Once everything of a job has been handed over and drained: asks the printer to say when
    // it has processed all of it (a request it answers only after the bytes before it), and
    // waits for that answer. true: confirmed, the job printed; false: the printer cannot
    // confirm now (the job stays delivered, not sent again); or the failure that ended the wait.
    virtual boost::asio::awaitable<Result<bool>> confirm() = 0;

protected:
    ~PrinterVoice() = default;
};

class Printer {
public:
    virtual ~Printer() = default;

    // An attempt at the job numbered `job` (since the start) begins: `start` is where it stands,
    // the bytes before its next part known delivered.
    void begin(std::uint64_t job, Delivery start) {
        delivered_ = start;
        beginning(job, start);
    }

    // Hands one part of the job begun to the printer. Its answer is where the job stands then,
    // or the failure of the part, whose line the caller prints (after it, `delivered` tells).
    // A part handed over is not always written yet: the answer's next part may come after it
    // while its bytes are not counted until the device has them.
    virtual boost::asio::awaitable<Result<Delivery>> send(Part part) = 0;

    // The printer's runs of parts (below), if it takes them.
    virtual RunSender* runs() { return nullptr; }

    // Where the job begun stands now: a part handed over may have been lost since, or more of
    // it written.
    const Delivery& delivered() const { return delivered_; }

    // Called as `delivered` grows between the caller's own looks.
    void onProgress(std::function<void()> progressed) { progressed_ = std::move(progressed); }

    // Waits until everything handed over has reached the device (or a write failed): see
    // `delivered`. For a printer that takes documents, this ends the open one: the answer is
    // whether the system took it (its jobs print), or the failure of its end (not taken).
    virtual boost::asio::awaitable<Result<bool>> drain() { co_return true; }

    // Whether consecutive jobs may share one document of the printer: then the dispatcher
    // drains only at the end of a client's run, and a job counts as printed once its document
    // has ended. `begin` while a document is open adds the job to it.
    virtual bool takesDocuments() const { return false; }

    // For a printer that takes documents: whether its document stays open while the client's
    // run may send more, not only while more is queued (a printer that prints the bytes as
    // they come and tells which jobs it has, for which the document is only a connection).
    virtual bool documentFollowsRun() const { return false; }

    // For a printer that takes documents: how many of the jobs handed over whole into the open
    // document are known printed since the last call, oldest first; they need not wait for
    // its end (nor come again if it is lost).
    virtual std::size_t takePrinted() { return 0; }

    // Whether the printer holds a device that it lets go of when the queue is idle.
    virtual bool holdsDevice() const { return false; }

    // Lets go of that device; the wait that follows belongs to the release.
    virtual boost::asio::awaitable<void> releaseIdle() { co_return; }

    // At stop: lets go of the device, waiting at most `most` for what it still holds to be sent.
    // The answer: whether a document open until then was taken by the system in that time.
    virtual boost::asio::awaitable<bool> release(std::chrono::milliseconds most) {
        (void)most;
        co_return false;
    }

    // The printer's voice, if it is heard.
    virtual PrinterVoice* voice() { return nullptr; }

    // Called on the loop as what the printer says of itself changes (after its report has it).
    void onCondition(std::function<void(PrinterCondition)> changed) { conditionChanged_ = std::move(changed); }

    // What the printer says of itself (or that it stopped taking data), told at each change:
    // its console line, its report, then whoever holds the queue.
    void reportCondition(PrinterCondition condition, std::string reason = {});
    PrinterCondition condition() const { return condition_; }

    // Where its state and failures are told, besides the console.
    void reportTo(PrinterReport& report) { report_ = &report; }

    // How its lines are printed (with its printer's name when the service has several).
    void printLinesWith(LinePrinter lines) { lines_ = std::move(lines); }

protected:
    // For a printer that keeps state of its own about the job: an attempt at it begins.
    virtual void beginning(std::uint64_t job, Delivery start) {
        (void)job;
        (void)start;
    }
    // Part `part` is known to have reached the device (everything before it had): the answer.
    Delivery written(const Part& part) {
        delivered_ = {part.number + 1, part.offset + part.size};
        return delivered_;
    }
    void setDelivered(Delivery delivery) { delivered_ = delivery; }

    // Prints a failure's line and keeps it as the printer's last error (for a failure that
    // comes to light outside any call of the caller's, such as a part lost on the line).
    void fail(const std::string& line);
    // A failure that has no console line of its own: onto standard error, and kept as the
    // printer's last error.
    void note(const std::string& said);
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
    std::function<void(PrinterCondition)> conditionChanged_;
    PrinterCondition condition_ = PrinterCondition::unknown;
    std::string conditionReason_;
    Delivery delivered_;
};

// The printer a printer's settings name.
std::unique_ptr<Printer> makePrinter(boost::asio::io_context& loop, const PrinterSettings& settings);

// How the status names the output the settings choose ("serial", "shared", "printer",
// "network"), and its device (the port, the share's path, the printer's name, host:port).
std::string outputName(OutputKind output);
std::string deviceName(const PrinterSettings& settings);

} // namespace rawspool
