// The serial output: the port opened on first need (two lines and a pause), kept open while
// jobs come, closed when the queue is idle and released a pause later.
#pragma once

#include "output/printer.hpp"
#include "output/serial_port.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace rawspool {

class SerialPrinter final : public Printer {
public:
    SerialPrinter(boost::asio::io_context& loop, std::string portName, const SerialLine& line, std::chrono::milliseconds delay);

    boost::asio::awaitable<bool> write(Part part) override;
    void beginParts(std::uint64_t, std::size_t written) override { port_.setPartsWritten(written); }
    std::size_t partsWritten(std::size_t handedOver) const override {
        return std::min(handedOver, port_.partsWritten());
    }
    std::optional<std::size_t> takeLostPart() override { return port_.takeLostPart(); }
    std::size_t bytesTakenOf(std::size_t part) const override { return port_.bytesTakenOf(part); }
    boost::asio::awaitable<void> drain() override { return port_.drained(); }
    bool holdsDevice() const override { return port_.isOpen(); }
    boost::asio::awaitable<void> releaseIdle() override;
    boost::asio::awaitable<void> release(std::chrono::milliseconds most) override;

private:
    std::string portName_;
    std::chrono::milliseconds delay_;
    SerialPort port_;
};

} // namespace rawspool
