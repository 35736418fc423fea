// Alerts of notices, shown one at a time in the order they were posted:
// posting one blocking alert per notice would stack them, newest on top.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "AppUI.h"

class Dispatcher;

class AlertQueue {
 public:
  AlertQueue(AppUI& ui, Dispatcher& dispatch);

  // Queues alert and has the main thread show the queue. Any thread.
  void post(const AlertRequest& alert);
  // On the main thread: shows the queued alerts, oldest first, each after
  // the one before was dismissed. Returns at once while an alert of the
  // queue is up (a nested event loop of the desktop may call it then); the
  // call showing that alert goes on with the rest.
  void showPending();
  // Alerts waiting to be shown.
  size_t waiting();

 private:
  AppUI& m_ui;
  Dispatcher& m_dispatch;
  std::mutex m_mutex;
  std::deque<AlertRequest> m_queue;
  bool m_showing = false;  // main thread only
};
