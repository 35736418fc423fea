// Main tasks as queued calls into the Qt event loop.
#include "QtDispatcher.h"

#include <QMetaObject>
#include <QThread>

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
