// Hearing a printer over a line its output holds: the opening bytes once the line opens, a
// status request every interval between jobs when the printer told nothing of itself, "not
// answering" when no reply came within the interval and a margin, and the confirmation that a
// job was processed. The output writes what the ear asks to send (never inside a job's bytes:
// nothing is sent from a job's beginning to its end) and hands it what the printer sent.
#pragma once

#include "hearing/status_protocol.hpp"
#include "loop/wakeup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rawspool::hearing {

class Ear {
public:
    using Send = std::function<void(std::string)>;
    using Tell = std::function<void(PrinterCondition, std::string)>;
    using Reopen = std::function<void()>;

    Ear(const boost::asio::any_io_executor& executor, std::unique_ptr<StatusProtocol> protocol,
        std::chrono::milliseconds interval, Send send, Tell tell, Reopen reopen);
    Ear(const Ear&) = delete;
    Ear& operator=(const Ear&) = delete;
    ~Ear();

    // Starts the ticks (the first asks the output to open its line).
    void start();
    // The line opened: the opening bytes go out.
    void opened();
    // The line closed: nothing is sent until it opens again (each tick asks for that).
    void closed();
    // What the printer sent.
    void heard(std::string_view bytes);
    // From a job's beginning to its end nothing is sent: a request amid a command's data
    // would corrupt it.
    void jobBegins();
    void jobEnds();
    bool inJob() const { return inJob_; }
    // After a job's last byte was written: asks the printer to confirm it processed it, and
    // waits for that. false: the line closed, the printer stopped answering, or the ear stopped.
    boost::asio::awaitable<bool> confirm();
    // At the service's stop: no more ticks, nothing waits.
    void stop();

    // The answer is overdue after the interval and this margin.
    static constexpr std::chrono::milliseconds margin{500};

private:
    void tick(const boost::system::error_code& ec);
    void armTick();
    void ask(std::string bytes);
    void armDeadline();
    void sendOpening();
    void overdue(const boost::system::error_code& ec);

    std::unique_ptr<StatusProtocol> protocol_;
    std::chrono::milliseconds interval_;
    Send send_;
    Tell tell_;
    Reopen reopen_;
    boost::asio::steady_timer ticks_;
    boost::asio::steady_timer answer_; // armed while a reply is awaited
    Wakeup said_;                      // for the confirmation's wait
    std::chrono::steady_clock::time_point nextTick_;
    bool open_ = false, inJob_ = false, stopped_ = false;
    bool openingDue_ = false; // opened in a job: the opening bytes go out once it ends
    bool awaiting_ = false;     // a request went out and nothing came since: its deadline is armed
    std::uint64_t deadlines_ = 0; // deadlines armed
    bool heardSinceTick_ = false;
    std::uint64_t silences_ = 0;  // deadlines that ran out
    std::size_t confirmationsSent_ = 0, confirmationsAnswered_ = 0;
    std::size_t waitingConfirmations_ = 0; // confirm() calls waiting
};

} // namespace rawspool::hearing
