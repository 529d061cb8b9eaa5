// The worker thread and its hand-off with the loop.
#include "loop/worker.hpp"

#include "loop/loop.hpp"

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace rawspool {

namespace {

// How long a side spins for the other before it sleeps: longer than a local open-write-close
// and the loop turn between two parts, short enough to cost nothing when parts are rare.
constexpr auto spinTime = std::chrono::microseconds{60};

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class Worker {
public:
    Worker() : thread_([this] { serve(); }) { thread_.detach(); }

    void submit(std::unique_ptr<WorkerTask> task) {
        inFlight_.fetch_add(1);
        {
            std::lock_guard lock{mutex_};
            tasks_.push_back(std::move(task));
        }
        queued_.fetch_add(1);
        if (sleeping_.load()) wake_.notify_one();
    }

    bool busy() const { return inFlight_.load() > 0; }

    bool collect() {
        if (finishedCount_.load() == 0) return false;
        std::deque<std::unique_ptr<WorkerTask>> finished;
        {
            std::lock_guard lock{mutex_};
            finished.swap(finished_);
            finishedCount_.store(0);
        }
        for (auto& task : finished) {
            inFlight_.fetch_sub(1);
            asio::post(loop(), [task = std::shared_ptr<WorkerTask>(std::move(task))] { task->complete(); });
        }
        return !finished.empty();
    }

    void loopSleeping(bool sleeping) { loopSleeping_.store(sleeping); }

private:
    void serve() {
        for (;;) {
            std::unique_ptr<WorkerTask> task = next();
            task->run();
            {
                std::lock_guard lock{mutex_};
                finished_.push_back(std::move(task));
                finishedCount_.fetch_add(1);
            }
            // The loop checks for finished work after it has said it sleeps, and this side
            // checks whether it sleeps after the work is listed, so one of them sees the other.
            if (loopSleeping_.exchange(false)) asio::post(loop(), [] { collectFinishedWork(); });
        }
    }

    std::unique_ptr<WorkerTask> next() {
        const auto until = std::chrono::steady_clock::now() + spinTime;
        for (unsigned spins = 1; queued_.load() == 0; ++spins) {
            if (spins % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
            cpuRelax();
        }
        std::unique_lock lock{mutex_};
        sleeping_.store(true);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        sleeping_.store(false);
        std::unique_ptr<WorkerTask> task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.fetch_sub(1);
        return task;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<WorkerTask>> tasks_;
    std::deque<std::unique_ptr<WorkerTask>> finished_;
    std::atomic<int> queued_{0};
    std::atomic<int> inFlight_{0};
    std::atomic<int> finishedCount_{0};
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> loopSleeping_{false};
    std::thread thread_;
};

// Made at the first task, so a service that never writes to a shared printer has no thread
// for it. Never destroyed: the detached thread may still be inside a task at exit.
Worker* started = nullptr;

Worker& theWorker() {
    if (!started) started = new Worker;
    return *started;
}

} // namespace

void submitToWorker(std::unique_ptr<WorkerTask> task) {
    theWorker().submit(std::move(task));
}

bool workerBusy() {
    return started && started->busy();
}

bool collectFinishedWork() {
    return started && started->collect();
}

bool awaitWorker(const std::function<bool()>& serveOne) {
    Worker& worker = theWorker();
    const auto until = std::chrono::steady_clock::now() + spinTime;
    for (unsigned spins = 1; worker.busy(); ++spins) {
        if (worker.collect()) return true;
        if (serveOne()) continue; // the loop does what is ready while the worker writes
        // The clock is read now and then only: reading it costs more than a look at the work.
        if (spins % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
        cpuRelax();
    }
    return false;
}

void loopSleeping(bool sleeping) {
    if (started) started->loopSleeping(sleeping);
}

} // namespace rawspool
