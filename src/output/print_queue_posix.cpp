// Installed printers on POSIX: CUPS queues, through libcups, which is loaded when a queue is
// first used. A document is one raw job: created, then its data streamed to the server part
// by part, and handed over whole with the end of the document. The connection is made for
// each document, so a server that went away and came back is found again.
#include "output/print_queue.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "output/cups_library.hpp"

#include <optional>

namespace rawspool {

struct PrintQueue::State {
    std::shared_ptr<const CupsLibrary> cups;
    std::string unavailable; // why there is no library, as a job's failure says it
    http_t* server = nullptr;
    int job = 0;
    bool askingServerSet = false; // the thread that reads the printer's state was told its server

    void disconnect() {
        if (server) cups->close(server);
        server = nullptr;
        job = 0;
    }
};

namespace {

Failure cupsFailure(const CupsLibrary& cups, const char* operation, const std::string& name) {
    return printerFailure(operation, name, Failure{static_cast<long>(cups.lastError()), cups.lastErrorString()});
}

// A failure of the connection itself, which libcups does not always note as its last error.
Failure connectionFailure(const CupsLibrary& cups, http_t* server, const char* operation, const std::string& name) {
    const int code = cups.httpError(server);
    if (code == 0) return printerFailure(operation, name, Failure{0, "the print server closed the connection"});
    return printerFailure(operation, name, systemFailure(code));
}

std::string unavailableText(const std::string& reason) { return std::string{texts::cupsUnavailable} + reason; }

// The print server libcups connects to, as a person names it: host:port, [IPv6]:port, or a
// local socket's path.
std::string serverName(const CupsLibrary& cups) {
    const std::string host = cups.server();
    if (host.starts_with('/')) return host;
    const bool bare = host.find(':') != std::string::npos && !host.starts_with('['); // an IPv6 address
    return (bare ? "[" + host + "]" : host) + ":" + std::to_string(cups.port());
}

} // namespace

PrintQueue::PrintQueue(std::string name, std::string server)
    : name_(std::move(name)), server_(std::move(server)), state_(std::make_unique<State>()) {
    Result<std::shared_ptr<const CupsLibrary>> loading = CupsLibrary::load();
    if (loading)
        state_->cups = std::move(loading.value());
    else
        state_->unavailable = unavailableText(loading.failure().text);
}

PrintQueue::~PrintQueue() {
    if (state_->cups) state_->disconnect();
}

Result<> PrintQueue::startDocument(const std::string& title) {
    if (!state_->cups) return Failure{0, "Printer '" + name_ + "': " + state_->unavailable};
    const CupsLibrary& cups = *state_->cups;
    state_->disconnect();
    // libcups keeps its server for each thread, and each printer has a thread of its own: the
    // one named here serves this printer's connections and its cancels alone.
    if (!server_.empty()) cups.setServer(server_.c_str());
    state_->server = cups.connect(cups.server(), cups.port(), nullptr, AF_UNSPEC, cups.encryption(), 1, 30000, nullptr);
    if (!state_->server)
        return Failure{0, "Printer '" + name_ + "': Connect failed: the print server " + serverName(cups) + " does not answer"};
    state_->job = cups.createJob(state_->server, name_.c_str(), title.c_str(), 0, nullptr);
    if (state_->job != 0) lastJob_.store(state_->job);
    if (state_->job == 0) {
        Failure failure = cupsFailure(cups, "Create job", name_);
        // libcups words an unknown queue as a missing file; the server's own answer says it.
        if (cups_dest_t* dest = cups.getNamedDest(state_->server, name_.c_str(), nullptr))
            cups.freeDests(1, dest);
        else if (cups.lastError() == IPP_STATUS_ERROR_NOT_FOUND)
            failure = cupsFailure(cups, "Create job", name_);
        state_->disconnect();
        return failure;
    }
    if (cups.startDocument(state_->server, name_.c_str(), state_->job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
        Failure failure = cupsFailure(cups, "Start document", name_);
        abandonDocument();
        return failure;
    }
    return {};
}

Result<> PrintQueue::write(const unsigned char* bytes, std::size_t size) {
    const CupsLibrary& cups = *state_->cups;
    if (cups.writeRequestData(state_->server, reinterpret_cast<const char*>(bytes), size) == HTTP_STATUS_CONTINUE)
        return {};
    if (cups.httpError(state_->server) != 0) return connectionFailure(cups, state_->server, "Write", name_);
    return cupsFailure(cups, "Write", name_);
}

Result<> PrintQueue::endDocument() {
    const CupsLibrary& cups = *state_->cups;
    // What cupsFinishDocument does, with its answer looked at: when the end of the data cannot
    // be sent (the server went away in the pause after the last part) there is no answer,
    // and libcups's last error is still the success of the call before.
    const std::string resource = "/printers/" + name_;
    ipp_t* answer = cups.getResponse(state_->server, resource.c_str());
    std::optional<Failure> failure;
    if (!answer)
        failure = connectionFailure(cups, state_->server, "End document", name_);
    else if (cups.lastError() > IPP_STATUS_OK_CONFLICTING)
        failure = cupsFailure(cups, "End document", name_);
    cups.deleteResponse(answer);
    if (failure) return *std::move(failure);
    state_->job = 0; // handed over: nothing to drop any more
    return {};
}

void PrintQueue::abandonDocument() {
    if (!state_->cups) return; // no library: no document was ever begun
    const int job = state_->job;
    state_->disconnect();
    // Cancelled on a fresh connection, if the server is still there: a half-sent document
    // must not print (the next attempt sends it again whole). A server that went away keeps
    // such a job held, without its document, until it aborts it by itself; it is not
    // cancelled later, since a server that crashed may give its number to another job.
    if (job != 0) state_->cups->cancelJob(CUPS_HTTP_DEFAULT, name_.c_str(), job, 0);
}

Result<SpoolerCondition> PrintQueue::readCondition(long job) {
    if (!state_->cups) return Failure{0, state_->unavailable};
    const CupsLibrary& cups = *state_->cups;
    char uri[HTTP_MAX_URI];
    // A name beyond ASCII (or with a reserved character) is encoded in the URI.
    if (cups.assembleUri(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                         ("/printers/" + name_).c_str()) < HTTP_URI_STATUS_OK)
        return Failure{0, "the printer's name makes no URI"};
    // This thread's own connection to the server (libcups keeps one per thread), made again
    // when the server went away and came back.
    ipp_t* request = cups.newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    cups.addString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    const char* wanted[] = {"printer-state", "printer-state-reasons", "printer-state-message"};
    cups.addStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
    // That thread's server, told once (telling it again would drop its connection).
    if (!server_.empty() && !state_->askingServerSet) {
        cups.setServer(server_.c_str());
        state_->askingServerSet = true;
    }
    ipp_t* answer = cups.doRequest(CUPS_HTTP_DEFAULT, request, "/");
    if (!answer || cups.lastError() > IPP_STATUS_OK_CONFLICTING) {
        Failure failure{static_cast<long>(cups.lastError()), cups.lastErrorString()};
        cups.deleteResponse(answer);
        return failure;
    }
    int printerState = 0;
    std::vector<std::string> reasons;
    std::string message;
    if (ipp_attribute_t* state = cups.findAttribute(answer, "printer-state", IPP_TAG_ENUM))
        printerState = cups.getInteger(state, 0);
    if (ipp_attribute_t* given = cups.findAttribute(answer, "printer-state-reasons", IPP_TAG_KEYWORD))
        for (int i = 0; i < cups.getCount(given); ++i)
            if (const char* reason = cups.getString(given, i, nullptr)) reasons.emplace_back(reason);
    if (ipp_attribute_t* text = cups.findAttribute(answer, "printer-state-message", IPP_TAG_TEXT))
        if (const char* said = cups.getString(text, 0, nullptr)) message = said;
    cups.deleteResponse(answer);
    SpoolerCondition condition = ippCondition(printerState, reasons, message);
    if (job == 0) return condition;

    ipp_t* jobRequest = cups.newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    cups.addString(jobRequest, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    cups.addInteger(jobRequest, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job));
    const char* jobWanted[] = {"job-state"};
    cups.addStrings(jobRequest, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, jobWanted);
    ipp_t* jobAnswer = cups.doRequest(CUPS_HTTP_DEFAULT, jobRequest, "/");
    // A job the server no longer knows says nothing of the printer.
    if (jobAnswer && cups.lastError() <= IPP_STATUS_OK_CONFLICTING)
        if (ipp_attribute_t* state = cups.findAttribute(jobAnswer, "job-state", IPP_TAG_ENUM))
            condition = withJobState(std::move(condition), cups.getInteger(state, 0));
    cups.deleteResponse(jobAnswer);
    return condition;
}

std::vector<std::string> installedPrinters() {
    const Result<std::shared_ptr<const CupsLibrary>> loading = CupsLibrary::load();
    if (!loading) {
        printLine(unavailableText(loading.failure().text));
        return {};
    }
    const CupsLibrary& cups = *loading.value();
    cups_dest_t* dests = nullptr;
    const int count = cups.getDests(CUPS_HTTP_DEFAULT, &dests);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        if (!dests[i].instance) names.emplace_back(dests[i].name);
    cups.freeDests(count, dests);
    return names;
}

} // namespace rawspool
