#include "loop/worker.hpp"

#include <atomic>
#include <chrono>

namespace rawspool {

namespace {

// The worker is the one place the program spins, and only where the bench shows it pays
// (bench/rawbench.py, medians of five rounds of each, with and without, on a shared machine):
//
// How long the worker looks for the next job before it sleeps, after a job whose next is
// handed over as soon as its answer comes: about the loop's turn between two parts. 8a (the
// spool on, 1 GiB to a file in parts of 32375): 440 MiB/s with it, 350 without. (Measured
// before in 1 GiB through the shared path: 20 us as fast as a two-sided spin with a quarter
// less CPU; 5 and 10 us sleep too often, 60 and 150 us burn more CPU and measured slower.)
constexpr auto spinTime = std::chrono::microseconds{20};
// How long a worker woken ahead of a job looks for it: a client's first block follows its
// connection within tens of microseconds. 8e (receipts with the spool on), p99: 0.55 to 0.64 ms
// quiet and 0.6 to 1.3 ms beside a bulk writer with it, 0.61 to 0.67 and 1.2 to 5.9 without;
// p50 the same either way (0.31 to 0.35 ms), and 8a unchanged.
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
    std::chrono::microseconds look{0}; // how long to look for the next job before sleeping
    for (;;) {
        // The next job usually comes within the look: take it without sleeping. The look is one
        // load, so the loop's hand-off never waits for the worker's lock.
        if (look > std::chrono::microseconds::zero())
            spinFor(look, [this] { return pending_.load(std::memory_order_acquire); });
        std::shared_ptr<Task> task;
        {
            std::unique_lock lock{mutex_};
            sleeping_ = true;
            wake_.wait(lock, [this] { return !tasks_.empty() || stopping_ || expecting_; });
            sleeping_ = false;
            expecting_ = false;
            if (tasks_.empty() && !stopping_) { // woken ahead of a job
                look = expectTime;
                continue;
            }
            if (tasks_.empty()) return; // stopping
            task = std::move(tasks_.front());
            tasks_.pop_front();
            pending_.store(!tasks_.empty() || stopping_, std::memory_order_relaxed);
        }
        look = task->lookAfter ? spinTime : std::chrono::microseconds::zero();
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
