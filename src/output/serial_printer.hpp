// The serial output: the port opened on first need (two lines and a pause), kept open while
// jobs come, closed when the queue is idle and released a pause later. A part handed to the
// port is answered at once, before the line has carried it: its bytes count once written,
// and a part lost on the line later sends the job back to it.
#pragma once

#include "hearing/ear.hpp"
#include "output/printer.hpp"
#include "output/serial_port.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace rawspool {

// With a status language, the printer is heard: the port opens at the start and stays open,
// and its status is asked every `statusInterval` between jobs.
class SerialPrinter final : public Printer, public PrinterVoice {
public:
    SerialPrinter(boost::asio::io_context& loop, std::string portName, const SerialLine& line, std::chrono::milliseconds delay,
                  StatusLanguage status = StatusLanguage::none, std::chrono::milliseconds statusInterval = {});

    boost::asio::awaitable<Result<Delivery>> send(Part part) override;
    boost::asio::awaitable<Result<bool>> drain() override;
    // A heard printer keeps its port while idle, to hear it.
    bool holdsDevice() const override { return !ear_ && port_.isOpen(); }
    PrinterVoice* voice() override { return ear_ ? this : nullptr; }
    boost::asio::awaitable<Result<bool>> confirm() override;
    boost::asio::awaitable<void> releaseIdle() override;
    boost::asio::awaitable<bool> release(std::chrono::milliseconds most) override;

private:
    void beginning(std::uint64_t job, Delivery start) override;
    // Where the job stands, from the parts handed over, those lost and what the port wrote.
    void update();
    // For the ear: opens the port if it can (a failure is heard as silence).
    void reopen();

    std::string portName_;
    std::chrono::milliseconds delay_;
    SerialPort port_;
    std::size_t handedNext_ = 1; // the part after the last one handed to the port
    std::optional<std::size_t> lost_; // the lowest part lost on the line in this attempt
    std::unique_ptr<hearing::Ear> ear_;
};

} // namespace rawspool
