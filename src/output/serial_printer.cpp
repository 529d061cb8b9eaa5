#include "output/serial_printer.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "loop/pause.hpp"

namespace rawspool {

SerialPrinter::SerialPrinter(asio::io_context& loop, std::string portName, const SerialLine& line,
                             std::chrono::milliseconds delay)
    : portName_(std::move(portName)), delay_(delay), port_(loop.get_executor(), portName_, line) {}

asio::awaitable<bool> SerialPrinter::write(Part part) {
    if (!port_.isOpen()) {
        printLine(std::string{texts::openingPort} + portName_ + "\n");
        try {
            port_.open();
        } catch (const PortError& e) {
            printLine(std::string{texts::exception} + e.what());
            co_return false;
        }
        co_await pause(delay_);
        printLine(std::string{texts::portOpened} + portName_ + "\n");
    }
    port_.writeBytes(std::move(part));
    co_return true;
}

asio::awaitable<void> SerialPrinter::releaseIdle() {
    // The device itself goes once the driver has sent what it holds (see SerialPort::close).
    port_.close();
    co_await pause(delay_);
}

asio::awaitable<void> SerialPrinter::release(std::chrono::milliseconds most) {
    port_.close();
    const auto until = std::chrono::steady_clock::now() + most;
    while (port_.holdsDevice() && std::chrono::steady_clock::now() < until) co_await pause(std::chrono::milliseconds{10});
}

} // namespace rawspool
