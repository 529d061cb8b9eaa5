// The network printer output: raw print data over TCP to a printer's own port (9100 on most).
// Each client's run of jobs goes over one connection, its parts written one by one with the
// usual pause after each, and the connection is closed cleanly after the run (the sending side
// shut, what the printer still sends read, then closed), so that other programs reach the
// printer between runs. A part counts as delivered once the printer's system has acknowledged
// all of it, where the system tells that (Linux), else once the system took all of it; after a
// failure the job resumes at its first part not delivered.
#pragma once

#include "hearing/ear.hpp"
#include "output/printer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rawspool {

// How lines and the status name a network printer: host:port, an IPv6 address in brackets.
std::string networkPrinterName(const std::string& host, std::int64_t port);

// With a status language the printer is heard: between runs over a connection of the service's
// own, closed before each run connects (a printer's raw port takes one connection at a time),
// and during a run from what it sends over the run's connection.
class NetworkPrinter final : public Printer, public RunSender, public PrinterVoice {
public:
    // `timeout`: the longest wait for the printer at each step (the name and the connection,
    // a write that makes no progress, the printer's close after a run).
    NetworkPrinter(boost::asio::io_context& loop, std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
                   StatusLanguage status = StatusLanguage::none, std::chrono::milliseconds statusInterval = {});
    ~NetworkPrinter() override;

    boost::asio::awaitable<Result<Delivery>> send(Part part) override;
    // Ends the run's connection; the answer: whether the jobs handed over whole into it reached
    // the printer.
    boost::asio::awaitable<Result<bool>> drain() override;
    bool takesDocuments() const override { return true; }
    boost::asio::awaitable<bool> release(std::chrono::milliseconds most) override;
    RunSender* runs() override { return this; }
    std::size_t takePrinted() override;
    // Where the system tells which jobs the printer has, a client's run keeps its connection
    // while the client may send more; elsewhere the run's jobs count as printed only once the
    // connection has ended, so it ends as soon as nothing more is queued.
    bool documentFollowsRun() const override;
    boost::asio::awaitable<Result<Delivery>> sendRun(std::vector<Part> parts, LineOf lineOf,
                                                     std::shared_ptr<const std::atomic<bool>> halt) override;

    PrinterVoice* voice() override { return ear_ ? this : nullptr; }
    boost::asio::awaitable<Result<bool>> confirm() override;

    struct Connection; // one connection to the printer, shared with its reader and its deadline

private:
    void beginning(std::uint64_t job, Delivery start) override;
    boost::asio::awaitable<Result<bool>> endRun();
    boost::asio::awaitable<Result<>> connect();
    boost::asio::awaitable<Result<>> write(std::vector<boost::asio::const_buffer> buffers);
    void handedOver(const Part& part);
    // A failure that ends the connection: where the job stands is known, and it is closed.
    Failure lost(Failure failure);
    // Shuts the sending side and waits for the printer to close, while it takes data (within
    // `most`, if given); the connection is closed then. The answer: whether all that was sent
    // arrived.
    boost::asio::awaitable<Result<bool>> closeCleanly(std::optional<std::chrono::milliseconds> most);
    // Closes at once (after a failure, or at the end of a clean close).
    void drop();
    // Where the job begun stands, from what the printer acknowledged.
    void update();
    std::optional<std::uint64_t> acknowledgedBytes() const;
    // Between runs: the connection the printer is heard over, opened when the ear asks.
    void listen();
    boost::asio::awaitable<void> hear(std::shared_ptr<Connection> connection, std::weak_ptr<int> life);
    void stopListening();
    void sendOwn(std::string bytes);
    boost::asio::awaitable<void> writeOwn(std::shared_ptr<Connection> connection, std::weak_ptr<int> life);
    Failure failure(const char* operation, const std::string& reason, long code) const;

    boost::asio::io_context& loop_;
    std::string host_;
    std::uint16_t port_;
    std::string name_; // host:port, as lines name the printer
    std::chrono::milliseconds timeout_;
    std::shared_ptr<Connection> connection_;
    std::string lastLookupFailure_; // told once until it changes
    // The job begun: its parts written over this connection, each with
    // the connection's byte count at its end, the oldest not known acknowledged first.
    struct Written {
        std::size_t number;
        std::size_t end; // in the job
        std::uint64_t sentEnd; // in the connection
    };
    Delivery acknowledged_; // of the job begun: how far it is known to have arrived
    std::deque<Written> unacknowledged_;
    std::size_t handedNext_ = 1;
    std::uint64_t earlierJobsEnd_ = 0; // the connection's bytes of the jobs before the one begun
    std::deque<std::uint64_t> wholeJobEnds_; // where each job handed over whole ends, not yet told printed
    std::optional<std::uint64_t> lastAcknowledged_; // of the connection last closed
    bool failed_ = false;       // the connection ended in a failure, already told
    bool arrivedWhole_ = false; // it ended cleanly: all that went over it arrived
    std::shared_ptr<Connection> listening_; // heard over between runs (while connecting too)
    std::deque<std::string> ownBytes_;      // to send over it, in order
    std::unique_ptr<hearing::Ear> ear_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0); // for the coroutines that outlive a call
};

} // namespace rawspool
