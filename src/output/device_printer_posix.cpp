#include "output/device_printer.hpp"

#include "output/shared_path.hpp"

#include "console/console.hpp"
#include "loop/worker.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace rawspool {

namespace {

// The open device; used on the worker thread only.
class Device {
public:
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    explicit Device(std::string path) : path_(std::move(path)) {}
    ~Device() { close(); }

    // Opens the device if need be and writes all of the part; on a failure the device is
    // closed (the next part opens it again) and the failure's text is its line.
    Result<> write(const unsigned char* bytes, std::size_t size) {
        if (fd_ < 0) {
            // Not blocking to open: a FIFO nobody reads fails at once rather than hanging.
            fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (fd_ < 0) return failure("Open");
            const int flags = ::fcntl(fd_, F_GETFL);
            if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) return failure("Open");
        }
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, bytes + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return failure("Write");
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    bool isOpen() const { return fd_ >= 0; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // The failure of the call just made; the device is closed after it is read.
    Failure failure(const char* operation) {
        Failure failed = fileFailure(operation, path_, lastSystemFailure());
        close();
        return failed;
    }

    std::string path_;
    int fd_ = -1;
};

class DevicePrinter final : public Printer {
public:
    DevicePrinter(boost::asio::io_context& loop, const std::string& path)
        : device_(std::make_shared<Device>(path)), worker_(loop) {}

    boost::asio::awaitable<Result<Delivery>> send(Part part) override {
        // Named awaitables: see worker.hpp.
        auto writing = worker_.run([device = device_, part] {
            return std::make_pair(device->write(part.bytes.get(), part.size), device->isOpen());
        });
        const auto [wrote, open] = co_await std::move(writing);
        open_ = open;
        if (!wrote) co_return wrote.failure();
        co_return written(part);
    }

    bool holdsDevice() const override { return open_; }

    boost::asio::awaitable<void> releaseIdle() override {
        auto closing = worker_.run([device = device_] {
            device->close();
            return true;
        });
        co_await std::move(closing);
        open_ = false;
    }

    boost::asio::awaitable<bool> release(std::chrono::milliseconds) override {
        auto closing = releaseIdle(); // named awaitable: see worker.hpp
        co_await std::move(closing);
        co_return false;
    }

private:
    std::shared_ptr<Device> device_;
    Worker worker_;
    bool open_ = false;
};

} // namespace

bool isDevicePath(const std::string& name) { return !name.empty() && name.front() == '/'; }

std::unique_ptr<Printer> makeDevicePrinter(boost::asio::io_context& loop, const std::string& path) {
    return std::make_unique<DevicePrinter>(loop, path);
}

} // namespace rawspool
