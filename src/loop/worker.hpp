// The worker: one thread for work that could block the loop (a write to a network path),
// and the hand-off between the two.
//
// A shared printer gets one open-write-close per part, and with a pause after each part the
// dispatcher waits for each before its pause, so the hand-off sits on the path of every part
// (with no pause, the rest of a job goes over as one run of parts). The loop never spins: it
// hands the job over and waits like any other coroutine, and the worker posts its resumption.
// The worker, once a job is done, looks for the next one for about 20 microseconds before it
// sleeps: while parts stream, the next part comes within that time, and the loop
// hands it over with no system call; a slow write (a network share) still lets both threads
// sleep. After a job whose successor comes only once the loop has seen to other work (a run
// of parts: the job's end, the reading meanwhile) it sleeps at once. These looks are the one
// place the program spins; worker.cpp gives the bench's figures for each beside its time.
//
// Named awaitables. GCC 12 destroys the temporaries of a co_await expression twice when they
// have destructors (an initiation that holds its task, a worker job's captures, a coroutine's
// arguments). So throughout the program an awaitable is first a named object and then awaited,
// `auto writing = worker.run(...); co_await std::move(writing);`; the places that do so only
// point here ("named awaitable: see worker.hpp").
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace rawspool {

class Worker {
public:
    explicit Worker(boost::asio::io_context& loop) : loop_(loop) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();

    // Runs `job` on the worker thread; the result, or the exception it raised, comes back to
    // the awaiting coroutine on the loop. The job is destroyed on the worker thread before the
    // coroutine resumes, so what it captures must be shared with the coroutine or be free to
    // go on any thread.
    // `lookAfter`: whether the worker looks for the next job for a while once this one is
    // done, as when the next is handed over as soon as this one's answer comes.
    template <typename Job>
    boost::asio::awaitable<std::invoke_result_t<Job>> run(Job job, bool lookAfter = true);

    // Runs `work` on the worker thread, after every job handed over before it, with nothing
    // awaiting it; an exception it raises is dropped. What it captures goes on the worker
    // thread. A later `run` returns only once it has been done.
    void post(std::function<void()> work);

    // A job is likely soon: a sleeping worker wakes now and looks for it for a while (about
    // half a millisecond) before it sleeps again, so that the job is taken at once when it
    // comes rather than once the system has woken the thread. Nothing if it has never run.
    void expect();

private:
    // One job in flight: done by the worker, awaited by the loop.
    struct Task {
        std::function<void()> work;   // fills the result; an exception is kept in `failure`
        std::exception_ptr failure;
        std::function<void()> resume; // posted to the loop once the work is done; none: not awaited
        bool lookAfter = true;         // the worker looks for the next job before it sleeps
    };

    void submit(const std::shared_ptr<Task>& task);
    void serve();

    boost::asio::io_context& loop_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Task>> tasks_;
    bool stopping_ = false;
    std::atomic<bool> pending_{false}; // a job waits, or the stop: what the worker looks for
    bool sleeping_ = false;
    bool expecting_ = false; // woken by expect()
    std::thread thread_; // started with the first job
};

template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job>> Worker::run(Job job, bool lookAfter) {
    using Result = std::invoke_result_t<Job>;
    auto result = std::make_shared<std::optional<Result>>();
    auto task = std::make_shared<Task>();
    task->lookAfter = lookAfter;
    task->work = [job = std::move(job), result]() mutable { result->emplace(job()); };
    // Named awaitable (see the top of this file): the initiation holds the task.
    auto waiting = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, task](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            task->resume = [shared] { (*shared)(); };
            submit(task);
        },
        boost::asio::use_awaitable);
    co_await std::move(waiting);
    if (task->failure) std::rethrow_exception(task->failure);
    co_return std::move(**result);
}

} // namespace rawspool
