// The background queue and the queued dispatcher.
#include "Dispatch.h"

#include <chrono>

#include "ThreadUtils.h"
#include "TimeUtils.h"

Dispatcher::~Dispatcher() {}

// ---- BackgroundQueue

BackgroundQueue::BackgroundQueue() : m_thread([this] { run(); }) {}

BackgroundQueue::~BackgroundQueue() { stop(); }

void BackgroundQueue::post(long long delayMs, std::function<void()> task) {
  if (delayMs < 0) delayMs = 0;
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_stopping) return;
  Timed t{get_monotonic_time() + delayMs * 1000, ++m_seq, std::move(task)};
  // Passing entries with an equal due time puts the new task behind them: 20 added to 10, 20, 30
  // lands after the first 20, which keeps posting order.
  auto at = m_tasks.begin();
  while (at != m_tasks.end() && at->due <= t.due) ++at;
  m_tasks.insert(at, std::move(t));
  // The thread may be sleeping towards a later task and must work out its wait again if this one
  // is due sooner.
  m_wake.notify_all();
}

void BackgroundQueue::stop() {
  {
    // The lock is released before the join, because run needs the mutex to see m_stopping and
    // leave its loop.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stopping = true;
    m_tasks.clear();
    m_wake.notify_all();
  }
  // A second stop, such as the destructor's after stopBackground, finds the thread no longer
  // joinable and does nothing. The identity test keeps the thread from joining itself.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void BackgroundQueue::run() {
  thread_setname("app_poll_queue");
  std::unique_lock<std::mutex> hold(m_mutex);
  while (!m_stopping) {
    if (m_tasks.empty()) {
      m_wake.wait(hold);
      continue;
    }
    long long wait = m_tasks.front().due - get_monotonic_time();
    if (wait > 0) {
      // The wait is re-checked on the monotonic clock after every wake-up.
      m_wake.wait_for(hold, std::chrono::microseconds(wait));
      continue;
    }
    // Taken out of the queue before unlocking, so post and stop may change m_tasks while the task
    // runs, and the task itself may post.
    std::function<void()> task = std::move(m_tasks.front().task);
    m_tasks.pop_front();
    hold.unlock();
    task();
    hold.lock();
  }
}

// ---- QueuedDispatcher

QueuedDispatcher::QueuedDispatcher() : m_main(std::this_thread::get_id()) {}

// A background task still running may call postMain, so it has to end before the main queue and
// its mutex are destroyed.
QueuedDispatcher::~QueuedDispatcher() { m_background.stop(); }

void QueuedDispatcher::postMain(std::function<void()> task) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_mainTasks.push_back(std::move(task));
  m_posted.notify_all();
}

void QueuedDispatcher::postBackground(long long delayMs, std::function<void()> task) {
  m_background.post(delayMs, std::move(task));
}

bool QueuedDispatcher::isMainThread() { return std::this_thread::get_id() == m_main; }

int QueuedDispatcher::runMainTasks() {
  int count = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (m_mainTasks.empty()) return count;
      task = std::move(m_mainTasks.front());
      m_mainTasks.pop_front();
    }
    // Run without the mutex, so the task can call postMain; what it adds is picked up by this same
    // loop.
    task();
    ++count;
  }
}

bool QueuedDispatcher::waitForMainTask(long long timeoutMs) {
  std::unique_lock<std::mutex> hold(m_mutex);
  const long long end = get_monotonic_time() + timeoutMs * 1000;
  // Tests the queue again after each wake-up, so a spurious one does not count as a task. The task
  // stays queued for runMainTasks.
  while (m_mainTasks.empty()) {
    long long left = end - get_monotonic_time();
    if (left <= 0) return false;
    m_posted.wait_for(hold, std::chrono::microseconds(left));
  }
  return true;
}

void QueuedDispatcher::stopBackground() { m_background.stop(); }
