// The core's dispatch on the desktop: main tasks run in the Qt event loop of
// the thread that made the dispatcher (the GUI thread), in posting order;
// background tasks (the status poll's later passes) run on one
// BackgroundQueue thread.
#pragma once

#include <QObject>

#include "Dispatch.h"

class QtDispatcher : public Dispatcher {
 public:
  // Make on the GUI thread, after the application object.
  QtDispatcher();
  // stopBackground(); main tasks not yet run are dropped with the event
  // loop.
  ~QtDispatcher() override;
  QtDispatcher(const QtDispatcher&) = delete;
  QtDispatcher& operator=(const QtDispatcher&) = delete;

  void postMain(std::function<void()> task) override;
  void postBackground(long long delayMs, std::function<void()> task) override;
  bool isMainThread() override;

  // Runs call to its end. Called on the GUI thread, call runs on a thread of
  // its own while the GUI thread goes on handling its events (a nested
  // event loop), so windows answer while a command waits for brenlod; a
  // user action handled meanwhile runs to its end before this returns.
  // Elsewhere call runs right here. Once the application is quitting, the
  // GUI thread just waits for call.
  void runWhileHandlingEvents(const std::function<void()>& call);

  // Drops the background tasks not yet started and waits for a running one;
  // no later pass runs. Call before the core goes away.
  void stopBackground();

 private:
  QObject m_receiver;  // lives on the GUI thread; main tasks are its events
  BackgroundQueue m_background;
};
