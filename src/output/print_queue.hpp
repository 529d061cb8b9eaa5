// An installed printer reached through the system's print spooler (Windows: the spooler's
// W functions; POSIX: a CUPS queue), fed one raw document at a time. Every call blocks: make
// them all on one worker thread. (Platform code.)
#pragma once

#include "console/result.hpp"
#include "output/spooler_condition.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rawspool {

class PrintQueue {
public:
    // `server`: the print server to reach it on where the system has several (POSIX: a CUPS
    // server, host, host:port or a socket's path); empty: the system's own.
    explicit PrintQueue(std::string name, std::string server = {});
    PrintQueue(const PrintQueue&) = delete;
    PrintQueue& operator=(const PrintQueue&) = delete;
    ~PrintQueue();

    // A failure's text is the line that says what failed (printerFailure's, mostly).
    Result<> startDocument(const std::string& title);
    Result<> write(const unsigned char* bytes, std::size_t size);
    // Hands the document over whole: its bytes will print.
    Result<> endDocument();
    // After a failure: the open document is dropped, so that none of it prints if the system
    // can help it.
    void abandonDocument();

    // What the spooler says of the printer now, and of the job last handed to it (`job`, the
    // spooler's number of it; 0: none), as printer_status: spooler reads it. Asked on a worker
    // thread, of a queue that holds no document (a second one of the same printer's).
    Result<SpoolerCondition> readCondition(long job);
    // The spooler's number of the job last begun (0: none yet); read from any thread.
    long lastJob() const { return lastJob_.load(); }

private:
    struct State;
    std::string name_;
    std::string server_;
    std::unique_ptr<State> state_;
    std::atomic<long> lastJob_{0};
};

// The names of the installed printers, as printer_name takes them.
std::vector<std::string> installedPrinters();

// An installed printer's failure as its line says it, "Printer 'name': Operation failed:
// message (error N)", with the code of `system` (the system's, or the print server's). Shared
// by both platforms.
Failure printerFailure(const char* operation, const std::string& name, const Failure& system);

} // namespace rawspool
