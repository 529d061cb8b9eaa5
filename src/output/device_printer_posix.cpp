#include "output/device_printer.hpp"

#include "output/shared_path.hpp"

#include "console/console.hpp"
#include "hearing/ear.hpp"
#include "loop/pause.hpp"
#include "loop/spawn.hpp"
#include "loop/worker.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/lp.h>
#endif

#include <algorithm>
#include <optional>
#include <tuple>

namespace rawspool {

namespace {

// The open device; used on the worker thread only.
class Device {
public:
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // `readBack`: opened for reading too, for a printer that is heard.
    Device(std::string path, bool readBack) : path_(std::move(path)), readBack_(readBack) {}
    ~Device() { close(); }

    Result<> open() {
        if (fd_ >= 0) return {};
        // Not blocking to open: a FIFO nobody reads fails at once rather than hanging.
        fd_ = ::open(path_.c_str(), (readBack_ ? O_RDWR : O_WRONLY) | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) return failure("Open");
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) return failure("Open");
        return {};
    }

    // Opens the device if need be and writes all of the part; on a failure the device is
    // closed (the next part opens it again) and the failure's text is its line.
    Result<> write(const unsigned char* bytes, std::size_t size) {
        if (const Result<> opened = open(); !opened) return opened;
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

    // What the printer sent: waits up to `most` for its first byte, then takes what follows at
    // once. Empty when nothing came (or the device cannot be read).
    std::string readBack(std::chrono::milliseconds most) {
        std::string got;
        if (fd_ < 0) return got;
        int wait = static_cast<int>(most.count());
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, wait) <= 0 || !(ready.revents & POLLIN)) return got;
            char buffer[512];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return got;
            got.append(buffer, static_cast<std::size_t>(n));
            wait = 2; // the rest of a reply follows at once
        }
    }

    // A printer port's own status byte (LPGETSTATUS: paper out, selected, no error), where the
    // device has one.
    std::optional<int> portStatus() {
#if defined(__linux__)
        int status = 0;
        if (fd_ >= 0 && ::ioctl(fd_, LPGETSTATUS, &status) == 0) return status;
#endif
        return std::nullopt;
    }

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
    bool readBack_;
    int fd_ = -1;
};


class DevicePrinter final : public Printer, public PrinterVoice {
public:
    DevicePrinter(boost::asio::io_context& loop, const std::string& path, StatusLanguage status,
                  std::chrono::milliseconds statusInterval)
        : loop_(loop), device_(std::make_shared<Device>(path, status != StatusLanguage::none)), worker_(loop),
          replyWait_(std::clamp(statusInterval / 4, std::chrono::milliseconds{1}, std::chrono::milliseconds{5})) {
        if (auto protocol = hearing::makeProtocol(status)) {
            ear_ = std::make_unique<hearing::Ear>(
                loop.get_executor(), std::move(protocol), statusInterval,
                [this](std::string bytes) { spawn(loop_, "Printer device", exchange(std::move(bytes), life_)); },
                [this](PrinterCondition condition, std::string reason) { told(condition, std::move(reason)); },
                [this] { spawn(loop_, "Printer device", reopen(life_)); });
            ear_->start();
        }
    }

    PrinterVoice* voice() override { return ear_ ? this : nullptr; }

    boost::asio::awaitable<Result<bool>> confirm() override {
        auto confirming = ear_->confirm(); // named awaitable: see worker.hpp
        co_return co_await std::move(confirming);
    }

    boost::asio::awaitable<Result<Delivery>> send(Part part) override {
        // Named awaitables: see worker.hpp.
        auto writing = worker_.run([device = device_, part] {
            return std::make_pair(device->write(part.bytes.get(), part.size), device->isOpen());
        });
        const auto [wrote, open] = co_await std::move(writing);
        open_ = open;
        if (!wrote) {
            if (ear_) ear_->closed();
            co_return wrote.failure();
        }
        co_return written(part);
    }

    boost::asio::awaitable<Result<bool>> drain() override {
        if (ear_) ear_->jobEnds();
        co_return true;
    }

    // A heard device stays open while idle, to hear it.
    bool holdsDevice() const override { return !ear_ && open_; }

    boost::asio::awaitable<void> releaseIdle() override {
        auto closing = worker_.run([device = device_] {
            device->close();
            return true;
        });
        co_await std::move(closing);
        open_ = false;
    }

    boost::asio::awaitable<bool> release(std::chrono::milliseconds) override {
        if (ear_) ear_->stop();
        auto closing = releaseIdle(); // named awaitable: see worker.hpp
        co_await std::move(closing);
        co_return false;
    }

private:
    void beginning(std::uint64_t, Delivery) override {
        if (ear_) ear_->jobBegins();
    }

    // The ear's bytes written, between jobs, and what the printer answered read back.
    boost::asio::awaitable<void> exchange(std::string bytes, std::weak_ptr<int> life) {
        auto exchanging = worker_.run([device = device_, bytes = std::move(bytes), wait = replyWait_] {
            const Result<> wrote = device->write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            return std::make_tuple(static_cast<bool>(wrote), wrote ? device->readBack(wait) : std::string{},
                                   wrote ? device->portStatus() : std::nullopt);
        });
        const auto [wrote, answer, port] = co_await std::move(exchanging); // named awaitable: see worker.hpp
        if (life.expired()) co_return;
        if (!wrote) { // the device went away: heard again once it opens
            open_ = false;
            ear_->closed();
            co_return;
        }
        port_ = port ? hearing::portCondition(*port) : std::nullopt;
        if (port_) told(*port_, {});
        if (!answer.empty()) ear_->heard(answer);
    }

    boost::asio::awaitable<void> reopen(std::weak_ptr<int> life) {
        auto opening = worker_.run([device = device_] { return static_cast<bool>(device->open()); });
        const bool opened = co_await std::move(opening); // named awaitable: see worker.hpp
        if (life.expired() || !opened) co_return;
        open_ = true;
        ear_->opened();
    }

    // What the printer says, unless its port tells a fault (which the printer may not say when
    // it cannot).
    void told(PrinterCondition condition, std::string reason) {
        if (port_ && condition != *port_ && condition != PrinterCondition::notAnswering) return;
        reportCondition(condition, std::move(reason));
    }

    boost::asio::io_context& loop_;
    std::shared_ptr<Device> device_;
    Worker worker_;
    bool open_ = false;
    // For the first byte of an answer after a request: short, as a job handed over meanwhile
    // waits behind it; what comes later is read with the next request.
    std::chrono::milliseconds replyWait_;
    std::optional<PrinterCondition> port_; // the fault the port's own status tells, if any
    std::unique_ptr<hearing::Ear> ear_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

} // namespace

bool isDevicePath(const std::string& name) { return !name.empty() && name.front() == '/'; }

std::unique_ptr<Printer> makeDevicePrinter(boost::asio::io_context& loop, const std::string& path, StatusLanguage status,
                                           std::chrono::milliseconds statusInterval) {
    return std::make_unique<DevicePrinter>(loop, path, status, statusInterval);
}

} // namespace rawspool
