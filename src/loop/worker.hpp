// The worker thread that takes blocking file writes off the event loop.
//
// A shared printer gets one open-write-close per part, and the dispatcher waits for each
// before its pause, so the hand-off to the worker and back sits on the path of every part.
// Both sides therefore wait for each other a few tens of microseconds by spinning before
// they sleep: while parts stream, no hand-off costs a system call or a thread wake-up; a slow
// write (a network share) still lets both threads sleep.
#pragma once

#include <functional>
#include <memory>

namespace rawspool {

class WorkerTask {
public:
    virtual ~WorkerTask() = default;
    virtual void run() = 0;      // on the worker thread
    virtual void complete() = 0; // on the loop thread, after run
};

// Queues the task; its completion runs on the loop as a handler of its own.
void submitToWorker(std::unique_ptr<WorkerTask> task);

// For the loop: whether tasks are queued or running.
bool workerBusy();

// For the loop: posts the completions of finished tasks to the loop; false if there were none.
bool collectFinishedWork();

// For the loop, before it waits: while the worker is busy, runs what is ready with `serveOne`
// (true when it ran something) and spins a little; true once finished work was posted.
bool awaitWorker(const std::function<bool()>& serveOne);

// For the loop, around a blocking wait while the worker is busy: the worker then wakes the
// loop when a task finishes.
void loopSleeping(bool sleeping);

} // namespace rawspool
