// The notice alert queue.
#include "AlertQueue.h"

#include "Dispatch.h"

// Any thread appends under the mutex, then a task on the main thread drains the list until it
// finds it empty.
AlertQueue::AlertQueue(AppUI& ui, Dispatcher& dispatch) : m_ui(ui), m_dispatch(dispatch) {}

void AlertQueue::post(const AlertRequest& alert) {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_queue.push_back(alert);
  }
  m_dispatch.postMain([this] { showPending(); });
}

void AlertQueue::showPending() {
  if (m_showing) return;
  m_showing = true;
  for (;;) {
    AlertRequest next;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (m_queue.empty()) break;
      next = m_queue.front();
      m_queue.pop_front();
    }
    // Runs with the mutex released, so threads can post while the alert is up.
    m_ui.runAlert(next);
  }
  m_showing = false;
}

size_t AlertQueue::waiting() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_queue.size();
}
