// What an alert costs the application's main thread when its notice is
// 600 KB long, beside one of a few words: the box built, shown and painted
// once (what the user sees first). The long notice's text is laid out only
// as far as it is shown, so the goal is at most kGoalRatio times the short
// one's cost, measured side by side in the same run; the label says whether
// the run met it. Both are counted in this thread's processor time.
//
// Runs on Qt's offscreen platform: no display needed.
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <benchmark/benchmark.h>

#include "AppWindows.h"

// The status images (the alert's lamp) are compiled into the Qt layer's
// library: registered by name before the first alert.
static void register_images() { Q_INIT_RESOURCE(status_images); }

namespace {

constexpr double kGoalRatio = 50.0;

QApplication& qt_app() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "alert_bench";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    register_images();
    return a;
  }();
  return *app;
}

// This thread's processor time in seconds (what the other programs of a
// busy machine take does not count).
double thread_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processor seconds to build, show and paint one alert with notice.
double show_once(const QString& notice) {
  const double start = thread_seconds();
  {
    AlertBox box(QStringLiteral("pellux"), QString(), notice, QStringList{QStringLiteral("OK")}, 0);
    box.show();
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(box.grab());
    box.hide();
  }
  return thread_seconds() - start;
}

void BM_AlertOfA600KBNotice(benchmark::State& state) {
  qt_app();
  QString longNotice;
  while (longNotice.size() < 600 * 1024) longNotice += QStringLiteral("almost full disk ");
  const QString shortNotice = QStringLiteral("Disk almost full");
  show_once(shortNotice);  // fonts and styles loaded before measuring
  double longTotal = 0, shortTotal = 0;
  for (auto _ : state) {
    const double s = show_once(shortNotice);
    const double l = show_once(longNotice);
    state.SetIterationTime(l);
    shortTotal += s;
    longTotal += l;
  }
  const double ratio = shortTotal > 0 ? longTotal / shortTotal : 0;
  state.counters["short_ms"] = shortTotal * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  state.SetLabel(ratio <= kGoalRatio ? "goal met (at most 50x a short notice)" : "GOAL MISSED (over 50x a short notice)");
}
BENCHMARK(BM_AlertOfA600KBNotice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
