#include "output/serial_printer.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "loop/pause.hpp"

#include <algorithm>

namespace rawspool {

SerialPrinter::SerialPrinter(boost::asio::io_context& loop, std::string portName, const SerialLine& line,
                             std::chrono::milliseconds delay)
    : portName_(std::move(portName)), delay_(delay), port_(loop.get_executor(), portName_, line) {
    port_.reportFailuresTo([this](const std::string& failure) {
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

void SerialPrinter::beginning(std::uint64_t, Delivery start) {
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
    co_return true;
}

boost::asio::awaitable<void> SerialPrinter::releaseIdle() {
    // The device itself goes once the driver has sent what it holds (see SerialPort::close).
    port_.close();
    co_await pause(delay_);
}

boost::asio::awaitable<bool> SerialPrinter::release(std::chrono::milliseconds most) {
    port_.close();
    auto releasing = port_.releaseBy(std::chrono::steady_clock::now() + most); // named awaitable: see worker.hpp
    co_await std::move(releasing);
    update();
    co_return false;
}

} // namespace rawspool
