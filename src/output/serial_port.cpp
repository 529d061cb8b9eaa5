// The platform-independent half of the serial-port layer: one object per port name, an
// ordered write queue on the event loop, background reception that drops what the printer
// sends (handed to whoever hears the printer, else dropped), and a close that lets queued output reach the line before the device is released.
#include "output/serial_port.hpp"

#include "console/console.hpp"
#include "console/texts.hpp"
#include "output/serial_device.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>

namespace rawspool {

namespace {
constexpr std::size_t receiveBufferSize = 256;
// How often a closed port looks whether the driver has sent its last bytes.
constexpr auto releasePoll = std::chrono::milliseconds{10};
} // namespace

SerialPort::SerialPort(const boost::asio::any_io_executor& executor, std::string name, SerialLine line)
    : name_(std::move(name)), line_(line), stream_(executor), releaseTimer_(executor) {}

// A port still held as the process winds down closes with it: not exclusive any more.
SerialPort::~SerialPort() {
    if (stream_.is_open()) (void)device::endExclusiveUse(stream_.native_handle());
}

Result<> SerialPort::open() {
    if (stream_.is_open()) {
        // Still writing out what was handed over before the last close: keep the device and
        // its queue, so nothing is discarded and the order stays.
        open_ = true;
        return {};
    }
    Result<device::Handle> opened = device::openDevice(name_, line_);
    if (!opened) return opened.failure();
    const device::Handle handle = opened.value();
    boost::system::error_code ec;
    stream_.assign(handle, ec);
    if (ec) {
        // Otherwise the port stays taken for the rest of the run.
        if (const Result<> closed = device::closeDevice(handle); !closed) releaseFailed(closed.failure());
        return Failure{static_cast<long>(ec.value()), "Last error is " + std::to_string(ec.value()), false,
                       errorText(ec) + " (error " + std::to_string(ec.value()) + ")"};
    }
    open_ = true;
    startReception();
    return {};
}

void SerialPort::writeBytes(Part part) {
    if (!stream_.is_open()) return;
    pending_.push_back(std::move(part));
    if (pending_.size() == 1) startWrite();
}

void SerialPort::writeOwn(std::string bytes) {
    auto held = std::make_shared<std::string>(std::move(bytes));
    const std::size_t size = held->size();
    // Part number 0: counted in no job's progress.
    writeBytes(Part{std::shared_ptr<const unsigned char>(held, reinterpret_cast<const unsigned char*>(held->data())), size, 0, 0});
}

void SerialPort::startWrite() {
    // One write at a time, so that what the driver has taken of a part is known to the byte.
    const Part& part = pending_.front();
    stream_.async_write_some(boost::asio::buffer(part.bytes.get() + frontTaken_, part.size - frontTaken_),
                             [this](const boost::system::error_code& ec, std::size_t taken) {
                                 if (ec == boost::asio::error::operation_aborted) return;
                                 if (ec) {
                                     writeFailed(errorText(ec), pending_.front().number);
                                     return;
                                 }
                                 frontTaken_ += taken;
                                 if (frontTaken_ < pending_.front().size) {
                                     if (progressed_) progressed_();
                                     startWrite();
                                     return;
                                 }
                                 frontTaken_ = 0;
                                 if (pending_.front().number > partsWritten_) {
                                     partsWritten_ = pending_.front().number;
                                     bytesWritten_ = pending_.front().offset + pending_.front().size;
                                 }
                                 pending_.pop_front();
                                 if (progressed_) progressed_();
                                 if (!pending_.empty()) {
                                     startWrite();
                                     return;
                                 }
                                 notifyDrained();
                                 if (!open_) release(); // a close was waiting for the queue to empty
                             });
}

std::size_t SerialPort::bytesWritten() const {
    if (!device::takenBytesSurvive || pending_.empty() || pending_.front().number != partsWritten_ + 1)
        return bytesWritten_;
    return bytesWritten_ + frontTaken_;
}

void SerialPort::writeFailed(const std::string& text, std::size_t partNumber) {
    // The printer went away under an open port: what was queued behind the failed part can
    // no longer reach it. Which part is to be sent again is known by the time the failure is
    // reported.
    // (Bytes of the service's own, number 0, are no job's: the first job part queued is lost.)
    if (partNumber == 0)
        for (const Part& queued : pending_)
            if (queued.number > 0) {
                partNumber = queued.number;
                break;
            }
    if (partNumber > 0) lostPart_ = lostPart_ ? std::min(*lostPart_, partNumber) : partNumber;
    pending_.clear();
    frontTaken_ = 0;
    open_ = false;
    if (reportFailure_) {
        reportFailure_(text);
    } else {
        printLine(text);
    }
    releaseNow();
    notifyDrained();
}

void SerialPort::releaseFailed(const Failure& failure) {
    if (reportReleaseFailure_) reportReleaseFailure_(failure);
}

void SerialPort::startReception() {
    if (!receiveBuffer_) receiveBuffer_.reset(new unsigned char[receiveBufferSize]);
    stream_.async_read_some(boost::asio::buffer(receiveBuffer_.get(), receiveBufferSize),
                            [this](const boost::system::error_code& ec, std::size_t received) {
                                if (!stream_.is_open() || ec == boost::asio::error::operation_aborted) return;
                                if (!ec && received > 0 && received_)
                                    received_({reinterpret_cast<const char*>(receiveBuffer_.get()), received});
                                if (!ec || (ec == boost::asio::error::eof && device::emptyReadIsIdle))
                                    startReception();
                                // Any other error ends reception; a failing line shows up on the
                                // next write.
                            });
}

void SerialPort::close() {
    if (!open_) return;
    open_ = false;
    if (pending_.empty()) release();
}

void SerialPort::release() {
    // Closing a terminal with output still in its driver would wait in the close call until
    // the line has carried it, which would hold up the loop; look again a little later.
    if (open_ || !stream_.is_open()) return;
    if (device::queuedOutput(stream_.native_handle()) > 0) {
        releaseTimer_.expires_after(releasePoll);
        releaseTimer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) release();
        });
        return;
    }
    releaseNow();
}

void SerialPort::releaseNow() {
    releaseTimer_.cancel();
    if (stream_.is_open()) {
        if (const Result<> ended = device::endExclusiveUse(stream_.native_handle()); !ended)
            releaseFailed(ended.failure());
    }
    boost::system::error_code ignored;
    stream_.close(ignored);
    for (boost::asio::steady_timer* waiter : releaseWaiters_) waiter->cancel();
    releaseWaiters_.clear();
}

boost::asio::awaitable<void> SerialPort::releaseBy(std::chrono::steady_clock::time_point until) {
    if (stream_.is_open()) {
        boost::asio::steady_timer signal{stream_.get_executor(), until};
        releaseWaiters_.push_back(&signal);
        boost::system::error_code ended;
        co_await signal.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ended));
        std::erase(releaseWaiters_, &signal);
    }
    // Closing cancels the writes still queued; their parts stay until the port goes.
    releaseNow();
}

boost::asio::awaitable<void> SerialPort::drained() {
    if (pending_.empty()) co_return;
    boost::asio::steady_timer signal{stream_.get_executor(), boost::asio::steady_timer::time_point::max()};
    drainWaiters_.push_back(&signal);
    boost::system::error_code cancelled;
    co_await signal.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, cancelled));
}

void SerialPort::notifyDrained() {
    for (boost::asio::steady_timer* waiter : drainWaiters_) waiter->cancel();
    drainWaiters_.clear();
}

std::optional<std::size_t> SerialPort::takeLostPart() {
    return std::exchange(lostPart_, std::nullopt);
}

std::vector<std::string> listPorts() {
    return device::listPorts();
}

std::string device::rateRefused(std::int64_t baud) {
    return std::string{texts::rateRefused} + std::to_string(baud) + std::string{texts::rateRefusedEnd};
}

} // namespace rawspool
