// The serial-port layer: a port object that lives for the whole run, the port list, and
// writes that never block the event loop.
#pragma once

#include "console/result.hpp"
#include "output/part.hpp"
#include "settings/serial_line.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool {

class SerialPort {
public:
    SerialPort(const boost::asio::any_io_executor& executor, std::string name, SerialLine line = {});
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();

    // Where the line of a write that failed goes (the console, unless told otherwise).
    void reportFailuresTo(std::function<void(const std::string&)> report) { reportFailure_ = std::move(report); }
    // Where a failure to let go of the device goes (the device is closed all the same).
    void reportReleaseFailuresTo(std::function<void(const Failure&)> report) { reportReleaseFailure_ = std::move(report); }

    // True from a successful open until close (or until a write fails).
    bool isOpen() const { return open_; }

    // Whether the device is still held: open, or closed with output still to send.
    bool holdsDevice() const { return stream_.is_open(); }

    // Opens and configures the device; a failure's text is printed after "Exception: ". If
    // the device is still being released after a close, it is kept, with its pending output,
    // instead.
    Result<> open();

    // Queues the part for the line and returns at once; parts go out in the order handed over.
    void writeBytes(Part part);
    // Queues bytes of the service's own (a status request) behind what was handed over; they
    // are no part of any job.
    void writeOwn(std::string bytes);

    // Where what the printer sends goes (dropped, unless told otherwise).
    void onReceived(std::function<void(std::string_view)> received) { received_ = std::move(received); }

    // isOpen becomes false at once; the device itself is released only after everything
    // handed over has been written, so an idle close never cuts a printout.
    void close();

    // Waits until everything handed over has been written or a write has failed.
    boost::asio::awaitable<void> drained();

    // At a stop, after close: waits until the device is released, or until `until`, and then
    // lets go of it, whatever it still holds.
    boost::asio::awaitable<void> releaseBy(std::chrono::steady_clock::time_point until);

    // Of the job being written, the parts written to the device and the bytes they end at
    // (set at the start of a job's attempt).
    void setWritten(std::size_t parts, std::size_t bytes) {
        partsWritten_ = parts;
        bytesWritten_ = bytes;
    }

    // The bytes of the job the device has taken for good: those of the parts written and, of
    // the part being written after them, what the driver has taken where that survives a
    // failure of the line. `progressed` is called as they grow.
    std::size_t bytesWritten() const;
    void onProgress(std::function<void()> progressed) { progressed_ = std::move(progressed); }

    // The lowest part number whose write failed since the last call, if any (known by the
    // time the failure is reported).
    std::optional<std::size_t> takeLostPart();

private:
    void startWrite();
    void startReception();
    void release();            // once the driver has sent what it holds
    void releaseNow();
    void writeFailed(const std::string& text, std::size_t partNumber);
    void releaseFailed(const Failure& failure);
    void notifyDrained();

    std::string name_;
    SerialLine line_;
    boost::asio::serial_port stream_;
    std::function<void(const std::string&)> reportFailure_;
    std::function<void(const Failure&)> reportReleaseFailure_;
    bool open_ = false;
    std::deque<Part> pending_; // front is being written
    std::size_t frontTaken_ = 0; // of the front part
    std::function<void()> progressed_;
    std::function<void(std::string_view)> received_;
    std::optional<std::size_t> lostPart_;
    std::size_t partsWritten_ = 0;
    std::size_t bytesWritten_ = 0; // where the parts written end
    std::shared_ptr<unsigned char[]> receiveBuffer_;
    std::vector<boost::asio::steady_timer*> drainWaiters_;
    std::vector<boost::asio::steady_timer*> releaseWaiters_;
    boost::asio::steady_timer releaseTimer_;
};

// The serial ports the system knows, in the system's order.
std::vector<std::string> listPorts();

} // namespace rawspool
