#include "output/serial_printer.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "loop/pause.hpp"

namespace rawspool {

SerialPrinter::SerialPrinter(boost::asio::io_context& loop, std::string portName, const SerialLine& line,
                             std::chrono::milliseconds delay)
    : portName_(std::move(portName)), delay_(delay), port_(loop.get_executor(), portName_, line) {
    port_.reportFailuresTo([this](const std::string& failure) { fail(failure); });
    port_.onProgress([this] { progressed(); });
}

boost::asio::awaitable<bool> SerialPrinter::write(Part part) {
    if (!port_.isOpen()) {
        reportState(PrinterState::opening);
        print(std::string{texts::openingPort} + portName_ + "\n");
        if (const Result<> opened = port_.open(); !opened) {
            fail(std::string{texts::exception} + opened.failure().text);
            co_return false;
        }
        co_await pause(delay_);
        print(std::string{texts::portOpened} + portName_ + "\n");
        reportState(PrinterState::printing);
    }
    port_.writeBytes(std::move(part));
    co_return true;
}

boost::asio::awaitable<void> SerialPrinter::releaseIdle() {
    // The device itself goes once the driver has sent what it holds (see SerialPort::close).
    port_.close();
    co_await pause(delay_);
}

boost::asio::awaitable<void> SerialPrinter::release(std::chrono::milliseconds most) {
    port_.close();
    co_await port_.releaseBy(std::chrono::steady_clock::now() + most);
}

} // namespace rawspool
