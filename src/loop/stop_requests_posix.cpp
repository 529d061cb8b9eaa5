#include "loop/stop_requests.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace rawspool {

namespace {
// The one instance, for request(); a process has one loop and one set of signal handlers.
std::atomic<StopRequests*> current{nullptr};
std::atomic<int> requests{0};
} // namespace

struct StopRequests::Platform {
    explicit Platform(boost::asio::io_context& loop) : signals(loop, SIGINT, SIGTERM) {}
    boost::asio::signal_set signals;
};

namespace {
void listen(boost::asio::signal_set& signals) {
    signals.async_wait([&signals](const boost::system::error_code& ec, int) {
        if (ec) return;
        StopRequests::request();
        listen(signals);
    });
}
} // namespace

StopRequests::StopRequests(boost::asio::io_context& loop, std::function<void()> onStop)
    : loop_(loop), onStop_(std::move(onStop)), platform_(new Platform(loop)) {
    current.store(this);
    listen(platform_->signals);
}

StopRequests::~StopRequests() {
    current.store(nullptr);
    delete platform_;
}

void StopRequests::request() {
    if (requests.fetch_add(1) > 0) std::_Exit(EXIT_FAILURE); // the second request: at once
    StopRequests* self = current.load();
    if (!self) std::_Exit(EXIT_FAILURE);
    boost::asio::post(self->loop_, [self] { self->onStop_(); });
}

void StopRequests::finished() {
    platform_->signals.cancel(); // nothing more to wait for: the loop may end
}

} // namespace rawspool
