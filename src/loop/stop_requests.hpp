// Requests to stop the service, from the system: SIGTERM and SIGINT on POSIX; Ctrl-C,
// Ctrl-Break, closing the console window, logging off and shutting down on Windows, and the
// service manager's stop (stop_requests_posix.cpp, stop_requests_windows.cpp).
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>

namespace rawspool {

class StopRequests {
public:
    // `onStop` runs on the loop at the first request; a second request ends the process at once.
    StopRequests(boost::asio::io_context& loop, std::function<void()> onStop);
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;
    ~StopRequests();

    // From any thread (the service manager's handler, for one).
    static void request();

    // The stop is done: nothing more is waited for (a console that is being closed waits for
    // this before the system ends the process).
    void finished();

private:
    struct Platform;
    boost::asio::io_context& loop_;
    std::function<void()> onStop_;
    Platform* platform_;
};

} // namespace rawspool
