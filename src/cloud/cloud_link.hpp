// A printer's link to a cloud print server: it polls the server at cloud_interval with the
// printer's state, fetches the job the server has ready, keeps it in the spool folder with
// its token before it is queued, and confirms it to the server once it has printed. One
// long-lived coroutine on the loop; the printer unit it feeds outlives it.
#pragma once

#include "cloud/https_client.hpp"
#include "cloud/protocol.hpp"
#include "cloud/token_journal.hpp"
#include "console/console.hpp"
#include "loop/wakeup.hpp"
#include "printers/printer_unit.hpp"
#include "status/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace rawspool::cloud {

class CloudLink {
public:
    CloudLink(boost::asio::io_context& loop, PrinterUnit& unit, LinePrinter lines);
    CloudLink(const CloudLink&) = delete;
    CloudLink& operator=(const CloudLink&) = delete;
    ~CloudLink();

    // Reads the URL, the identity and the journal, and sets up the client; the failure is
    // worded for the line that says the link does not start.
    Result<> open();
    // Starts polling (after the unit has started).
    void start();
    // Ends the request in flight and the polling; returns once the coroutine has ended. The
    // jobs fetched stay queued and, with a spool folder, in the journal.
    boost::asio::awaitable<void> stop();

    const std::string& id() const { return mac_; }
    const std::string& url() const { return settings_.cloudUrl; }

private:
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> cycle();
    boost::asio::awaitable<bool> confirmFinished();
    boost::asio::awaitable<std::optional<PollAnswer>> poll(const Poll& poll);
    boost::asio::awaitable<void> take(const PollAnswer& offer);
    boost::asio::awaitable<void> fetch(const PollAnswer& answer, const std::string& mediaType);
    boost::asio::awaitable<bool> confirm(const TokenJournal::Entry& entry, std::string_view code);
    void keep(std::vector<unsigned char> bytes, const std::optional<std::string>& token, const std::string& mediaType);
    void failed(const std::string& reason);
    void answered();
    void noteJournal(const Result<>& written);
    std::string jobFrom(std::uint64_t seq) const;
    std::optional<JobStatus> findJob(const TokenJournal::Entry& entry) const;

    boost::asio::io_context& loop_;
    PrinterUnit& unit_;
    const PrinterSettings& settings_;
    PrinterReport& report_;
    LinePrinter lines_;
    ServerUrl url_;
    std::string mac_;
    std::string uniqueId_; // given by the server's SetID
    std::unique_ptr<HttpsClient> client_;
    std::unique_ptr<TokenJournal> journal_;
    std::set<std::uint64_t> keeping_; // handed to the spool, its id not yet known
    std::set<std::uint64_t> ourIds_;  // of the open entries
    CloudLinkStatus status_;
    std::string lastFailure_;         // the line printed for the current failure; empty: none
    bool failing_ = false;
    bool stopping_ = false;
    bool running_ = false;
    Wakeup wake_;
    Wakeup ended_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace rawspool::cloud
