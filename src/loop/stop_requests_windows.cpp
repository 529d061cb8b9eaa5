#include "loop/stop_requests.hpp"

#include <boost/asio/post.hpp>

#include <windows.h>

#include <atomic>
#include <cstdlib>

namespace rawspool {

namespace {

// The one instance, for the console's handler, which the system calls on a thread of its own.
std::atomic<StopRequests*> current{nullptr};
std::atomic<int> requests{0};
HANDLE stopDone = nullptr; // set once the stop is done

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        StopRequests::request();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: wait for the stop (the system allows about 5 s).
        StopRequests::request();
        if (stopDone) WaitForSingleObject(stopDone, 4500);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

struct StopRequests::Platform {};

StopRequests::StopRequests(boost::asio::io_context& loop, std::function<void()> onStop)
    : loop_(loop), onStop_(std::move(onStop)), platform_(nullptr) {
    stopDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    current.store(this);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopRequests::~StopRequests() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    current.store(nullptr);
}

void StopRequests::request() {
    if (requests.fetch_add(1) > 0) std::_Exit(EXIT_FAILURE); // the second request: at once
    StopRequests* self = current.load();
    if (!self) std::_Exit(EXIT_FAILURE);
    boost::asio::post(self->loop_, [self] { self->onStop_(); });
}

void StopRequests::finished() {
    if (stopDone) SetEvent(stopDone);
}

} // namespace rawspool
