// Where the core's work runs: the main thread (every window, menu, alert and
// icon change, every user action) and one background queue (the status
// poll's later passes, one at a time). The desktop layer gives the main
// queue; BackgroundQueue and QueuedDispatcher are the plain parts it and the
// tests reuse.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class Dispatcher {
 public:
  virtual ~Dispatcher();
  // Runs task on the main thread, after the tasks posted before it. Any
  // thread may post.
  virtual void postMain(std::function<void()> task) = 0;
  // Runs task on the background queue delayMs milliseconds from now (on the
  // monotonic clock); tasks run one at a time, in due order.
  virtual void postBackground(long long delayMs, std::function<void()> task) = 0;
  // True on the main thread.
  virtual bool isMainThread() = 0;
};

// One thread running posted tasks at their due time, one at a time. Tasks
// due at the same time run in posting order.
class BackgroundQueue {
 public:
  BackgroundQueue();
  // stop().
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Ignored once stopped.
  void post(long long delayMs, std::function<void()> task);
  // Drops the tasks not yet started, waits for a running one and ends the
  // thread. Not to be called from a task.
  void stop();

 private:
  struct Timed {
    long long due;  // monotonic microseconds
    long long seq;
    std::function<void()> task;
  };
  void run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Timed> m_tasks;  // kept in (due, seq) order
  long long m_seq = 0;
  bool m_stopping = false;
  std::thread m_thread;
};

// A dispatcher whose main thread is the thread that made it: main tasks
// wait in a queue until that thread runs runMainTasks (a plain loop or the
// desktop's idle hook); background tasks go to a BackgroundQueue.
class QueuedDispatcher : public Dispatcher {
 public:
  QueuedDispatcher();
  // Stops the background queue first; main tasks still queued are dropped.
  ~QueuedDispatcher() override;

  void postMain(std::function<void()> task) override;
  void postBackground(long long delayMs, std::function<void()> task) override;
  bool isMainThread() override;

  // Runs the main tasks queued now and those they post, until none is left;
  // the number run. Call on the main thread.
  int runMainTasks();
  // Waits up to timeoutMs for a main task to be queued; true when one is.
  bool waitForMainTask(long long timeoutMs);
  // Stops the background queue (no later pass runs).
  void stopBackground();

 private:
  const std::thread::id m_main;
  std::mutex m_mutex;
  std::condition_variable m_posted;
  std::deque<std::function<void()>> m_mainTasks;
  BackgroundQueue m_background;
};
