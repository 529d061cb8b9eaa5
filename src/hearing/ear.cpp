#include "hearing/ear.hpp"

#include <algorithm>

namespace rawspool::hearing {

Ear::Ear(const boost::asio::any_io_executor& executor, std::unique_ptr<StatusProtocol> protocol,
         std::chrono::milliseconds interval, Send send, Tell tell, Reopen reopen)
    : protocol_(std::move(protocol)), interval_(std::max(interval, std::chrono::milliseconds{1})),
      send_(std::move(send)), tell_(std::move(tell)), reopen_(std::move(reopen)), ticks_(executor),
      answer_(executor), said_(executor) {}

Ear::~Ear() { stop(); }

void Ear::start() {
    nextTick_ = std::chrono::steady_clock::now();
    armTick();
}

void Ear::armTick() {
    if (stopped_) return;
    // The ticks keep their grid: a late one skips the periods it missed.
    const auto now = std::chrono::steady_clock::now();
    while (nextTick_ <= now) nextTick_ += interval_;
    ticks_.expires_at(nextTick_);
    ticks_.async_wait([this](const boost::system::error_code& ec) { tick(ec); });
}

void Ear::opened() {
    open_ = true;
    said_.notify();
    openingDue_ = true;
    if (!inJob_) sendOpening();
}

void Ear::sendOpening() {
    openingDue_ = false;
    if (const std::string opening = protocol_->opening(); !opening.empty()) send_(opening);
}

void Ear::jobBegins() {
    inJob_ = true;
    // Nothing is asked within a job, so nothing is awaited: a reply lost with the line then
    // is no silence.
    awaiting_ = false;
    answer_.cancel();
}

void Ear::jobEnds() {
    inJob_ = false;
    if (open_ && openingDue_) sendOpening();
}

void Ear::closed() {
    open_ = false;
    said_.notify();
}

void Ear::tick(const boost::system::error_code& ec) {
    if (ec || stopped_) return;
    if (!open_ && !inJob_) reopen_();
    if (open_ && !inJob_) {
        // Asked once the last request was answered (or its deadline passed: a printer slow to
        // answer is not asked over its answer). A confirmation still awaited that cannot be told
        // of unasked is asked again; else a printer that told nothing since the last tick.
        const bool confirming = waitingConfirmations_ > 0 && !protocol_->confirmsInTurn();
        if (awaiting_) {
        } else if (confirming) {
            ++confirmationsSent_;
            ask(protocol_->confirmation());
        } else if (!heardSinceTick_) {
            ask(protocol_->request());
        }
    } else if (!open_ && !inJob_) {
        armDeadline(); // a line that will not open answers nothing
    }
    heardSinceTick_ = false;
    armTick();
}

void Ear::ask(std::string bytes) {
    send_(std::move(bytes));
    armDeadline();
}

void Ear::armDeadline() {
    if (awaiting_) return; // the deadline runs from the first request not answered
    awaiting_ = true;
    answer_.expires_after(interval_ + margin);
    answer_.async_wait([this, round = ++deadlines_](const boost::system::error_code& ec) {
        if (round == deadlines_) overdue(ec); // (not one that ran out as the reply came)
    });
}

void Ear::overdue(const boost::system::error_code& ec) {
    if (ec || stopped_ || !awaiting_) return;
    awaiting_ = false; // asked again at the next tick, with a deadline of its own
    ++silences_;
    tell_(PrinterCondition::notAnswering, {});
    said_.notify();
}

void Ear::heard(std::string_view bytes) {
    for (Said& said : protocol_->read(bytes)) {
        // Only what it told unasked spares the next request: an answer to a request does not.
        heardSinceTick_ = heardSinceTick_ || said.pushed;
        awaiting_ = false;
        answer_.cancel();
        confirmationsAnswered_ += said.confirms;
        tell_(said.condition, std::move(said.reason));
        said_.notify();
    }
}

boost::asio::awaitable<bool> Ear::confirm() {
    if (stopped_) co_return false;
    if (!open_) { // a line opened anew for each wait (a network printer's) is given its deadline
        const std::uint64_t silences = silences_;
        reopen_();
        armDeadline();
        while (!open_ && !stopped_ && silences_ == silences) co_await said_.wait();
        if (!open_) co_return false;
    }
    const std::size_t ticket = ++confirmationsSent_;
    ++waitingConfirmations_;
    const std::uint64_t silences = silences_;
    // Answered in turn, it may come long after: the printer's life is told by the requests.
    if (protocol_->confirmsInTurn()) {
        send_(protocol_->confirmation());
    } else {
        ask(protocol_->confirmation());
    }
    // Until answered, or until a deadline after the request passed with no reply at all.
    while (confirmationsAnswered_ < ticket && open_ && !stopped_ && silences_ == silences) co_await said_.wait();
    --waitingConfirmations_;
    co_return confirmationsAnswered_ >= ticket;
}

void Ear::stop() {
    stopped_ = true;
    ticks_.cancel();
    answer_.cancel();
    said_.notify();
}

} // namespace rawspool::hearing
