#include "loop/worker.hpp"

#include <atomic>
#include <chrono>

namespace rawspool {

namespace {

// How long the worker looks for the next job before it sleeps: about the loop's turn between
// two parts. Measured in 1 GiB through the shared path: 20 us as fast as the old two-sided
// spin with a quarter less CPU; 5 and 10 us sleep too often, 60 and 150 us burn more CPU
// and measured slower.
constexpr auto spinTime = std::chrono::microseconds{20};
// How long a worker woken ahead of a job looks for it: a client's first block follows its
// connection within tens of microseconds.
constexpr auto expectTime = std::chrono::microseconds{500};

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

template <typename Ready>
bool spinFor(std::chrono::microseconds time, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + time;
    for (unsigned spins = 1;; ++spins) {
        if (ready()) return true;
        // The clock is read now and then only: reading it costs more than a look.
        if (spins % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
        cpuRelax();
    }
}

} // namespace

Worker::~Worker() {
    {
        std::lock_guard lock{mutex_};
        stopping_ = true;
        pending_.store(true, std::memory_order_release);
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Worker::submit(const std::shared_ptr<Task>& task) {
    bool wake = false;
    {
        std::lock_guard lock{mutex_};
        tasks_.push_back(task);
        pending_.store(true, std::memory_order_release);
        wake = sleeping_;
        if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    }
    if (wake) wake_.notify_one();
}

void Worker::expect() {
    {
        std::lock_guard lock{mutex_};
        if (!thread_.joinable() || !sleeping_ || expecting_) return;
        expecting_ = true;
    }
    wake_.notify_one();
}

void Worker::post(std::function<void()> work) {
    auto task = std::make_shared<Task>();
    task->work = std::move(work);
    submit(task);
}

void Worker::serve() {
    bool look = false; // after a job whose next comes at once
    for (;;) {
        std::shared_ptr<Task> task;
        // The next part usually follows within the spin: take it without sleeping. The look
        // is one load, so the loop's hand-off never waits for the worker's lock.
        if (look) spinFor(spinTime, [this] { return pending_.load(std::memory_order_acquire); });
        {
            std::unique_lock lock{mutex_};
            sleeping_ = true;
            wake_.wait(lock, [this] { return !tasks_.empty() || stopping_ || expecting_; });
            sleeping_ = false;
            if (tasks_.empty() && !stopping_) { // woken ahead of a job
                expecting_ = false;
                look = false;
                lock.unlock();
                spinFor(expectTime, [this] { return pending_.load(std::memory_order_acquire); });
                continue;
            }
            expecting_ = false;
            if (tasks_.empty()) return; // stopping
            task = std::move(tasks_.front());
            tasks_.pop_front();
            pending_.store(!tasks_.empty() || stopping_, std::memory_order_relaxed);
        }
        look = task->lookAfter;
        try {
            task->work();
        } catch (...) {
            task->failure = std::current_exception();
        }
        // What the job held (a part, and with it a job's memory, which only the loop may
        // free) goes now, while the waiting coroutine still holds its own: never here later.
        task->work = nullptr;
        if (task->resume) boost::asio::post(loop_, std::move(task->resume));
    }
}

} // namespace rawspool
