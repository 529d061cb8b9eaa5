// An installed printer reached through the system's print spooler (Windows: the spooler's
// W functions; POSIX: a CUPS queue), fed one raw document at a time. Every call blocks: make
// them all on one worker thread. (Platform code.)
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rawspool {

class PrintQueue {
public:
    explicit PrintQueue(std::string name);
    PrintQueue(const PrintQueue&) = delete;
    PrintQueue& operator=(const PrintQueue&) = delete;
    ~PrintQueue();

    // Each returns an empty text on success, else the line that says what failed.
    std::string startDocument(const std::string& title);
    std::string write(const unsigned char* bytes, std::size_t size);
    // Hands the document over whole: its bytes will print.
    std::string endDocument();
    // After a failure: the open document is dropped, so that none of it prints if the system
    // can help it.
    void abandonDocument();

private:
    struct State;
    std::string name_;
    std::unique_ptr<State> state_;
};

// The names of the installed printers, as printer_name takes them.
std::vector<std::string> installedPrinters();

// The failure line of an installed printer, shared by both platforms.
std::string printerErrorText(const char* operation, const std::string& name, const std::string& message, long code);

} // namespace rawspool
