// Main tasks as queued calls into the Qt event loop.
#include "QtDispatcher.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <thread>

QtDispatcher::QtDispatcher() {}

QtDispatcher::~QtDispatcher() { stopBackground(); }

void QtDispatcher::postMain(std::function<void()> task) {
  // Queued calls to one receiver are delivered in the order they were posted.
  QMetaObject::invokeMethod(&m_receiver, std::move(task), Qt::QueuedConnection);
}

void QtDispatcher::postBackground(long long delayMs, std::function<void()> task) {
  m_background.post(delayMs, std::move(task));
}

bool QtDispatcher::isMainThread() { return QThread::currentThread() == m_receiver.thread(); }

void QtDispatcher::stopBackground() { m_background.stop(); }

void QtDispatcher::runWhileHandlingEvents(const std::function<void()>& call) {
  if (!isMainThread()) {
    call();
    return;
  }
  QEventLoop loop;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    call();
    done = true;
    // Queued to the loop's (the GUI) thread; dropped with the loop should
    // it have ended already.
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  if (!done) loop.exec();
  worker.join();
}
