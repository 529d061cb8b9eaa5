#include "output/serial_printer.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "loop/pause.hpp"

#include <algorithm>

namespace rawspool {

SerialPrinter::SerialPrinter(boost::asio::io_context& loop, std::string portName, const SerialLine& line,
                             std::chrono::milliseconds delay, StatusLanguage status, std::chrono::milliseconds statusInterval)
    : portName_(std::move(portName)), delay_(delay), port_(loop.get_executor(), portName_, line) {
    if (auto protocol = hearing::makeProtocol(status)) {
        ear_ = std::make_unique<hearing::Ear>(
            loop.get_executor(), std::move(protocol), statusInterval, [this](std::string bytes) { port_.writeOwn(std::move(bytes)); },
            [this](PrinterCondition condition, std::string reason) { reportCondition(condition, std::move(reason)); },
            [this] { reopen(); });
        port_.onReceived([this](std::string_view bytes) { ear_->heard(bytes); });
        ear_->start();
    }
    port_.reportFailuresTo([this](const std::string& failure) {
        if (ear_) ear_->closed();
        if (const auto lost = port_.takeLostPart()) lost_ = lost_ ? std::min(*lost_, *lost) : *lost;
        update();
        fail(failure);
    });
    port_.reportReleaseFailuresTo([this](const Failure& failure) {
        note(std::string{texts::exception} + failure.text + " (" + portName_ + "): " + failure.detail);
    });
    port_.onProgress([this] {
        update();
        progressed();
    });
}

void SerialPrinter::reopen() {
    if (port_.isOpen() || !port_.open()) return;
    print(std::string{texts::openingPort} + portName_ + "\n");
    print(std::string{texts::portOpened} + portName_ + "\n");
    ear_->opened();
}

boost::asio::awaitable<Result<bool>> SerialPrinter::confirm() {
    auto confirming = ear_->confirm(); // named awaitable: see worker.hpp
    co_return co_await std::move(confirming);
}

void SerialPrinter::beginning(std::uint64_t, Delivery start) {
    if (ear_) ear_->jobBegins();
    port_.setWritten(start.nextPart - 1, start.bytes);
    handedNext_ = start.nextPart;
    lost_.reset();
}

void SerialPrinter::update() {
    setDelivered({firstUndeliveredPart(handedNext_ - 1, true, lost_), port_.bytesWritten()});
}

boost::asio::awaitable<Result<Delivery>> SerialPrinter::send(Part part) {
    if (!port_.isOpen()) {
        reportState(PrinterState::opening);
        print(std::string{texts::openingPort} + portName_ + "\n");
        if (const Result<> opened = port_.open(); !opened) {
            Failure refused = opened.failure();
            refused.text = std::string{texts::exception} + refused.text;
            co_return refused;
        }
        co_await pause(delay_);
        print(std::string{texts::portOpened} + portName_ + "\n");
        reportState(PrinterState::printing);
        if (ear_) ear_->opened(); // (its opening bytes wait for the end of the job)
    }
    handedNext_ = part.number + 1;
    port_.writeBytes(std::move(part));
    // The port writes on its own: the loop's other work gets its turn before the next part,
    // as it does while another printer's part is being written.
    co_await pause(std::chrono::milliseconds::zero());
    update();
    co_return delivered();
}

boost::asio::awaitable<Result<bool>> SerialPrinter::drain() {
    auto draining = port_.drained(); // named awaitable: see worker.hpp
    co_await std::move(draining);
    update();
    if (ear_) ear_->jobEnds();
    co_return true;
}

boost::asio::awaitable<void> SerialPrinter::releaseIdle() {
    // The device itself goes once the driver has sent what it holds (see SerialPort::close).
    port_.close();
    co_await pause(delay_);
}

boost::asio::awaitable<bool> SerialPrinter::release(std::chrono::milliseconds most) {
    if (ear_) ear_->stop();
    port_.close();
    auto releasing = port_.releaseBy(std::chrono::steady_clock::now() + most); // named awaitable: see worker.hpp
    co_await std::move(releasing);
    update();
    co_return false;
}

} // namespace rawspool
