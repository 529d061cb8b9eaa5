// Installed printers on POSIX: CUPS queues, through libcups. A document is one raw job:
// created, then its data streamed to the server part by part, and handed over whole with the
// end of the document. The connection is made for each document, so a server that went away
// and came back is found again.
#include "output/print_queue.hpp"

#include <cups/cups.h>

#include <cstring>

namespace rawspool {

struct PrintQueue::State {
    http_t* server = nullptr;
    int job = 0;

    void disconnect() {
        if (server) httpClose(server);
        server = nullptr;
        job = 0;
    }
};

namespace {

std::string cupsFailure(const char* operation, const std::string& name) {
    return printerErrorText(operation, name, cupsLastErrorString(), static_cast<long>(cupsLastError()));
}

} // namespace

PrintQueue::PrintQueue(std::string name) : name_(std::move(name)), state_(std::make_unique<State>()) {}

PrintQueue::~PrintQueue() { state_->disconnect(); }

std::string PrintQueue::startDocument(const std::string& title) {
    state_->disconnect();
    state_->server = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (!state_->server)
        return "Printer '" + name_ + "': Connect failed: the print server " + cupsServer() + " does not answer";
    state_->job = cupsCreateJob(state_->server, name_.c_str(), title.c_str(), 0, nullptr);
    if (state_->job == 0) {
        std::string error = cupsFailure("Create job", name_);
        // libcups words an unknown queue as a missing file; the server's own answer says it.
        if (cups_dest_t* dest = cupsGetNamedDest(state_->server, name_.c_str(), nullptr))
            cupsFreeDests(1, dest);
        else if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
            error = cupsFailure("Create job", name_);
        state_->disconnect();
        return error;
    }
    if (cupsStartDocument(state_->server, name_.c_str(), state_->job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
        std::string error = cupsFailure("Start document", name_);
        abandonDocument();
        return error;
    }
    return {};
}

std::string PrintQueue::write(const unsigned char* bytes, std::size_t size) {
    if (cupsWriteRequestData(state_->server, reinterpret_cast<const char*>(bytes), size) == HTTP_STATUS_CONTINUE)
        return {};
    const int code = httpError(state_->server);
    if (code != 0) return printerErrorText("Write", name_, std::strerror(code), code);
    return cupsFailure("Write", name_);
}

std::string PrintQueue::endDocument() {
    const ipp_status_t status = cupsFinishDocument(state_->server, name_.c_str());
    std::string error;
    if (status > IPP_STATUS_OK_CONFLICTING) error = cupsFailure("End document", name_);
    if (error.empty()) state_->job = 0; // handed over: nothing to drop any more
    return error;
}

void PrintQueue::abandonDocument() {
    const int job = state_->job;
    state_->disconnect();
    // Cancelled on a fresh connection, if the server is still there: a half-sent document
    // must not print (the next attempt sends it again whole). A server that went away keeps
    // such a job held, without its document, until it aborts it by itself; it is not
    // cancelled later, since a server that crashed may give its number to another job.
    if (job != 0) cupsCancelJob2(CUPS_HTTP_DEFAULT, name_.c_str(), job, 0);
}

std::vector<std::string> installedPrinters() {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        if (!dests[i].instance) names.emplace_back(dests[i].name);
    cupsFreeDests(count, dests);
    return names;
}

} // namespace rawspool
