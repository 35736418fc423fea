// The Qt desktop layer, offscreen: the status menu's order, titles and
// enabling, every window's controls under the names the core knows them by,
// each control reaching the core's operation, alerts one at a time in order,
// the status images, and the main queue on the Qt event loop. The core runs
// over the fakes of AppFakes.h.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "AppWindows.h"
#include "QtAppUI.h"
#include "QtDispatcher.h"
#include "StatusImages.h"
#include "support/AppFakes.h"
#include "support/Wait.h"

namespace {

using namespace appfakes;

// The one application object of the program, on the offscreen platform.
QApplication& qt_app() {
  // The lambda runs on the first call and later calls return the same object, because Qt allows
  // one QApplication per process. Nothing deletes it, so no widget teardown can come after it at
  // exit.
  static QApplication* app = [] {
    // Must be set before the constructor below, which is where Qt picks its platform plugin. The
    // last argument overwrites a value already in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and the argv pointer for its whole life, so these are
    // static and not locals of the lambda.
    static int argc = 1;
    static char name[] = "AppQtWindows_test";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    // The tests close windows again and again. With Qt's default, closing the last visible one
    // would ask the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    // The offscreen platform says for every window what it cannot do.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
      // Drops messages holding this phrase and passes the rest on to stderr, so real Qt warnings
      // still show in the test output.
      if (!text.contains(QLatin1String("This plugin does not support"))) fprintf(stderr, "%s\n", qPrintable(text));
    });
    return a;
  }();
  return *app;
}

// Main tasks through the Qt event loop; the poll's later passes are left to
// the test, which runs them on this thread.
class LoopDispatcher : public QtDispatcher {
 public:
  // Posted background work is counted and thrown away, delay included. No poll therefore runs by
  // itself between two steps of a test; QtLayer::pass() makes the poll's call directly.
  int backgroundPosts = 0;
  void postBackground(long long, std::function<void()>) override { ++backgroundPosts; }
};

// Answers alerts as they come up, one button each, and remembers them.
class AlertAnswers {
 public:
  // Values copied out of one alert while it is up. The tests read them after the alert has ended,
  // when its widgets may no longer be there to ask.
  struct Seen {
    QString title, text, informative;
    QStringList buttons;
    QString defaultButton;
    bool plainText = true;  // every label with text shows it as it is (no markup)
    QRect frame;            // the alert on the screen
    QRect screen;           // the screen's available area
    QRect buttonsArea;      // where its buttons are, on the screen
    bool widerThanView = false;  // the text needs more width than it has
    int firstLines = 0;          // lines its first line of text takes
    bool scrolls = false;        // the text is longer than its view
  };

  // A timer drives the answers because an alert blocks the code that raised it: the ticks arrive
  // through the event loop that runs while the alert is up. Needs the QApplication to exist. Ticks
  // stop when the object is destroyed, so one declared in a block answers alerts for that block.
  AlertAnswers() {
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { look(); });
    m_timer.start();
  }
  // The button the next alert is ended with (by title); the default button
  // when none is queued. returnKey() presses Return in the alert instead.
  void answer(const QString& button) { m_answers.push_back(button); }
  // A marker and not a button title: look() compares the queued answer with it after recording the
  // alert.
  static QString returnKey() { return QStringLiteral("<Return>"); }

  std::vector<Seen> seen;
  // The largest number of alerts found visible in a single tick. A value of 1 after several alerts
  // means no tick saw two together.
  int mostAtOnce = 0;

 private:
  // One tick: finds the visible alerts, records the first, then ends it. An alert that is still
  // waiting behind it is left for a later tick.
  void look() {
    std::vector<AlertBox*> open;
    // The list also holds the ordinary windows and hidden widgets, so the cast and the visibility
    // test pick out the alerts that are up.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = dynamic_cast<AlertBox*>(w); box != nullptr && box->isVisible()) open.push_back(box);
    }
    // Updated before the early return and before anything is ended, so overlapping alerts are
    // counted while they still overlap.
    mostAtOnce = std::max(mostAtOnce, static_cast<int>(open.size()));
    if (open.empty()) return;
    AlertBox* box = open.front();
    Seen s;
    s.title = box->windowTitle();
    // The message line, when there is one, heads the informative text.
    if (box->message->isVisible()) {
      // The delete confirmation, for example, gives "Delete Profile" here and the question as the
      // informative text. An alert without a message line has its whole text in the other branch
      // and leaves informative empty.
      s.text = box->message->text();
      s.informative = box->text->toPlainText();
    } else {
      s.text = box->text->toPlainText();
    }
    // Labels without text are skipped. Qt's default AutoText format counts as a failure too, since
    // it turns to rich text when the content looks like markup.
    for (QLabel* l : box->findChildren<QLabel*>()) {
      if (!l->text().isEmpty() && l->textFormat() != Qt::PlainText) s.plainText = false;
    }
    s.frame = box->frameGeometry();
    QScreen* screen = box->screen();
    // Without a screen the rectangle stays null. It then contains nothing, so a test of the
    // alert's position fails instead of passing by accident.
    s.screen = screen != nullptr ? screen->availableGeometry() : QRect();
    // The first line of text as laid out: no line of it is wider than the
    // view.
    QTextLayout* first = box->text->document()->firstBlock().layout();
    s.firstLines = first->lineCount();
    // Measures the laid-out lines of the first paragraph. For a long unbroken word, a width above
    // the viewport's would mean that it was not wrapped.
    for (int i = 0; i < first->lineCount(); ++i) {
      if (first->lineAt(i).naturalTextWidth() > box->text->viewport()->width()) s.widerThanView = true;
    }
    // The scroll bar has a range above zero when the laid-out text is taller than the view.
    s.scrolls = box->text->verticalScrollBar()->maximum() > 0;
    QAbstractButton* chosen = nullptr;
    QPushButton* preferred = nullptr;
    // Copied, because the queue entry is popped below before the copy is last used. With nothing
    // queued it is a null string, and the default button is used.
    const QString wanted = m_answers.empty() ? QString() : m_answers.front();
    for (QPushButton* b : box->buttons) {
      s.buttons << b->text();
      // United in global coordinates, so the area can be compared with the screen's. Starting from
      // a null rectangle, the first union gives the first button's own area.
      s.buttonsArea |= QRect(b->mapToGlobal(QPoint(0, 0)), b->size());
      if (b->isDefault()) preferred = b;
      if (b->text() == wanted) chosen = b;
    }
    if (preferred != nullptr) s.defaultButton = preferred->text();
    // The record is stored and the answer consumed before the alert is ended: handlers run inside
    // the click or key event, and whatever they raise must find the next answer at the front.
    seen.push_back(s);
    if (!m_answers.empty()) m_answers.pop_front();
    if (wanted == returnKey()) {
      // As a user would: to whatever has the keyboard focus in the alert.
      QWidget* target = box->focusWidget() != nullptr ? box->focusWidget() : box;
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      // sendEvent delivers synchronously, so the visibility check on the next line already sees
      // the effect of the key.
      QApplication::sendEvent(target, &press);
      if (!box->isVisible()) return;
      // The test is marked as failed, then control falls through to a click. Otherwise the alert
      // would stay up and the code that raised it would never return.
      ADD_FAILURE() << "Return did not end the alert";
    }
    // The order is the queued title, then the default button, then the first one. A queued title
    // that matches no button thus ends the alert by its default, and a test notices through what
    // the core did or did not do.
    if (chosen == nullptr) chosen = preferred != nullptr ? preferred : box->buttons.front();
    chosen->click();
  }

  QTimer m_timer;
  std::deque<QString> m_answers;
};

// Gives each test its own core, UI and fakes, with the one QApplication shared. Tests change the
// fakes, let a poll pass run, then look at widgets or at the calls the fake commands recorded.
class QtLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because widgets cannot be created without a QApplication.
    qt_app();
    ui.reset(new QtAppUI);
    // The core is built over *ui, so the UI must exist already. The link back, from the controls
    // to the core, can be made only afterwards by connectTo().
    app.reset(new AppDelegate(AppPorts{commands, notices, rights, *ui, dispatch, files, prefs, system}));
    ui->connectTo(*app);
  }
  void TearDown() override {
    // The reverse of SetUp: the core goes before the UI it was built over. Events still queued are
    // then processed while the dispatcher and the fakes are alive.
    app.reset();
    ui.reset();
    QCoreApplication::processEvents();
  }

  // Runs the Qt event loop until pred holds (true) or timeoutMs passed.
  bool pumpUntil(const std::function<bool()>& pred, long long timeoutMs = 10000) {
    // The predicate itself turns the event loop, for up to 20 ms a time, before it checks. Timers,
    // posted main tasks and alerts therefore progress on this thread while the test waits.
    return testsupport::waitFor(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
          return pred();
        },
        timeoutMs);
  }
  // The predicate never holds, so this spends its full 50 ms on events and ignores the result. It
  // lets queued work settle where a test has no condition to wait for.
  void pump() { pumpUntil([] { return false; }, 50); }

  // Launches the core, as the main function does.
  void launch() {
    // The fakes are filled before the core starts, so it finds the profiles while launching.
    twoProfiles();
    // A failed ASSERT returns from launch() only, not from the test that called it.
    ASSERT_TRUE(app->applicationWillFinishLaunching({"KorvaneNetworksHIP"}));
    app->applicationDidFinishLaunching();
    pump();
  }
  // One poll pass, then its main-queue work.
  void pass() {
    // Called directly because LoopDispatcher discards what is posted to the background. Work it
    // queues for the main thread runs in pump(), so widgets are checked after this method and not
    // between the two lines.
    app->poll().updateMenuBarIcon();
    pump();
  }
  void twoProfiles() {
    files.entries = {{"profile-1", "Home"}, {"profile-2", "Office"}};
    files.activeDir = "profile-1";
    files.activeCaption = "Home";
    commands.details[""] = {"profile_dir=profile-1", "profile_name=Home", "orvex.address=orvex.example",
                            "orvex.port=9000", "network.master=eth0", "activation_code=CODE1",
                            "deviceID=dev-7", "ostrel.device_ip=10.1.2.3", "ostrel.device_mask=255.0.0.0"};
    commands.details["Home"] = commands.details[""];
    // Differs from Home on purpose: no address, port 8096, "auto" as network and a log level.
    // Later tests rely on these for the other header text, list entry 0, the port in the saved
    // address and the level "warn".
    commands.details["Office"] = {"profile_dir=profile-2", "profile_name=Office", "orvex.address=",
                                  "orvex.port=8096", "network.master=auto", "log_level=WARN"};
  }

  // Looks a control up by type and object name, so a control with the right name but another
  // widget class is not found. A miss is reported and null returned, since ASSERT cannot be used
  // in a function that returns a value; callers use the pointer unchecked.
  template <typename T>
  T* control(AppWindow window, const char* name) {
    T* found = ui->window(window)->findChild<T*>(QLatin1String(name));
    EXPECT_NE(nullptr, found) << name;
    return found;
  }
  // Takes the first action whose title matches exactly. Like control(), it reports a miss and
  // returns null.
  QAction* menuItem(QMenu* menu, const char* title) {
    for (QAction* a : menu->actions()) {
      if (a->text() == QLatin1String(title)) return a;
    }
    ADD_FAILURE() << "no item " << title;
    return nullptr;
  }
  // The status menu as "title" and "-" for separators.
  std::vector<std::string> menuTitles(QMenu* menu) {
    std::vector<std::string> out;
    for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    return out;
  }
  void openStatusMenu() {
    // Sends the signal Qt emits before a menu is shown, without popping the menu up, so what is
    // connected to it runs as on a real opening.
    emit ui->statusMenu()->aboutToShow();
  }

  FakeCommands commands;
  FakeNotices notices;
  FakeRights rights;
  LoopDispatcher dispatch;
  FakeFiles files;
  FakePrefs prefs;
  FakeSystem system;
  std::unique_ptr<QtAppUI> ui;
  std::unique_ptr<AppDelegate> app;
};

TEST_F(QtLayer, TheStatusMenuHasItsOrderTitlesAndEnabling) {
  launch();
  QMenu* menu = ui->statusMenu();
  EXPECT_EQ((std::vector<std::string>{"About", "-", "Start HIP service", "Stop HIP service", "-",
                                      "Reset HIP service", "Configure..."}),
            menuTitles(menu));
  const char* names[] = {"onMenuItemAbout", "", "onMenuItemStart", "onMenuItemStop", "", "onMenuItemReset",
                         "onMenuItemConfigure"};
  // Separators have no object name, which is why entries 1 and 4 of the expected names are empty.
  for (int i = 0; i < menu->actions().size(); ++i) {
    EXPECT_EQ(names[i], menu->actions()[i]->objectName().toStdString());
  }
  EXPECT_EQ(menu, ui->trayIcon()->contextMenu());

  // Stopped service: Start on, Stop off; running: the reverse.
  openStatusMenu();
  EXPECT_TRUE(menuItem(menu, "Start HIP service")->isEnabled());
  EXPECT_FALSE(menuItem(menu, "Stop HIP service")->isEnabled());
  EXPECT_TRUE(menuItem(menu, "Reset HIP service")->isEnabled());
  // The order matters: the fake changes, a pass lets the core see it, and the menu is opened again
  // before its items are checked.
  commands.running = true;
  pass();
  openStatusMenu();
  EXPECT_FALSE(menuItem(menu, "Start HIP service")->isEnabled());
  EXPECT_TRUE(menuItem(menu, "Stop HIP service")->isEnabled());
}

TEST_F(QtLayer, StatusMenuItemsReachTheirOperations) {
  launch();
  QMenu* menu = ui->statusMenu();
  // Launching may have recorded calls already. The comparison below is for the exact list, so it
  // must start empty.
  commands.calls.clear();
  menuItem(menu, "Stop HIP service")->trigger();
  menuItem(menu, "Start HIP service")->trigger();
  menuItem(menu, "Reset HIP service")->trigger();
  // No event loop turn comes between the triggers and this check: the operations are called within
  // trigger(). Stop and Start carry the token, Reset does not.
  EXPECT_EQ((std::vector<std::string>{"servicestop " + token(), "servicestart " + token(), "servicebounce full"}),
            commands.calls);

  menuItem(menu, "About")->trigger();
  EXPECT_TRUE(ui->window(AppWindow::About)->isVisible());
  EXPECT_EQ(1, rights.releases) << "About drops the rights";

  menuItem(menu, "Configure...")->trigger();
  EXPECT_TRUE(ui->window(AppWindow::ProfileConfiguration)->isVisible());
}

TEST_F(QtLayer, SignInIsAddedAtTheEndWhileASignInIsRequested) {
  launch();
  // The fake only holds the flag; the core notices it in the pass that follows, which adds the
  // item and opens the window.
  notices.requested = true;
  pass();
  QMenu* menu = ui->statusMenu();
  ASSERT_EQ("Sign In", menuTitles(menu).back());
  EXPECT_EQ("onMenuItemSignIn", menu->actions().back()->objectName().toStdString());
  QWidget* window = ui->window(AppWindow::SignIn);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ("User Authentication: Home", window->windowTitle().toStdString());

  // Cancelling hides the window but does not end the request, so the menu item stays and can bring
  // the window back.
  control<QPushButton>(AppWindow::SignIn, "onCancelSignIn")->click();
  pump();
  EXPECT_FALSE(window->isVisible());
  menuItem(menu, "Sign In")->trigger();
  pump();
  EXPECT_TRUE(window->isVisible()) << "the item opens the window again";

  // Once the request is gone, the next pass removes the item and closes the window that was
  // reopened above.
  notices.requested = false;
  pass();
  EXPECT_EQ("Configure...", menuTitles(menu).back());
  EXPECT_FALSE(window->isVisible());
}

TEST_F(QtLayer, TheSignInWindowSendsWhatWasTypedAndClearsIt) {
  launch();
  notices.requested = true;
  pass();
  auto* user = control<QLineEdit>(AppWindow::SignIn, "fieldUserName");
  auto* password = control<QLineEdit>(AppWindow::SignIn, "fieldPassword");
  EXPECT_EQ(QLineEdit::Password, password->echoMode());

  // The button and the password field's Return are the same action; there
  // is no certificate here, so the core reports it cannot seal.
  for (int way = 0; way < 2; ++way) {
    user->setText(QStringLiteral("alice"));
    password->setText(QStringLiteral("secret"));
    if (way == 0) {
      control<QPushButton>(AppWindow::SignIn, "onSaveButtonSignIn")->click();
    } else {
      // The signal is emitted directly, so no key event or focus is needed. That matters in this
      // second round, as the first one has already hidden the window.
      emit password->returnPressed();
    }
    pump();
    // Both fields are emptied although sealing failed, so a typed password does not stay in the
    // widget after an unsuccessful attempt.
    EXPECT_EQ("", user->text().toStdString());
    EXPECT_EQ("", password->text().toStdString());
    EXPECT_FALSE(ui->window(AppWindow::SignIn)->isVisible());
  }
  EXPECT_TRUE(commands.logged("UAUTH: Failed to encrypt password"));
  EXPECT_TRUE(notices.creds.empty());
}

TEST_F(QtLayer, AboutShowsTheVersionAndAsksBeforeUninstalling) {
  launch();
  files.haveFirmware = true;
  // The trailing newline is part of the fake file's content and reaches the label unchanged, as
  // the expected text shows.
  files.firmware = "4.2.1\n";
  app->perform(AppAction::About);
  EXPECT_EQ("Version 4.2.1\n", control<QLabel>(AppWindow::About, "labelFirmwareVersion")->text().toStdString());
  bool lamp = false;
  // Labels without a picture return a null pixmap, so one label with a real pixmap is enough.
  for (QLabel* label : ui->window(AppWindow::About)->findChildren<QLabel*>()) lamp = lamp || !label->pixmap().isNull();
  EXPECT_TRUE(lamp) << "the About window shows the lamp";

  AlertAnswers alerts;
  // Queued before the click, because click() returns only after the alert has been answered. That
  // is also why the next lines can check the result without pumping.
  alerts.answer("Cancel");
  control<QPushButton>(AppWindow::About, "doUninstall")->click();
  ASSERT_EQ(1u, alerts.seen.size());
  EXPECT_EQ("Confirm: This will remove your KorvaneNetworks installation.  Are you sure?",
            alerts.seen[0].text.toStdString());
  EXPECT_EQ((QStringList{"OK", "Cancel"}), alerts.seen[0].buttons);
  // Cancel ran nothing. After OK below, the list holds the script exactly once, which also shows
  // that the first click left nothing behind.
  EXPECT_TRUE(system.ran.empty());
  alerts.answer("OK");
  control<QPushButton>(AppWindow::About, "doUninstall")->click();
  EXPECT_EQ(std::vector<std::string>{"/fake/Resources/do_uninstall.sh"}, system.ran);

  control<QPushButton>(AppWindow::About, "closeAbout")->click();
  EXPECT_FALSE(ui->window(AppWindow::About)->isVisible());
}

TEST_F(QtLayer, TheConfigurationWindowShowsTheActiveProfileAndSavesChanges) {
  launch();
  app->perform(AppAction::Configure);
  const AppWindow w = AppWindow::ProfileConfiguration;
  EXPECT_EQ("profileConfigurationWindow", ui->window(w)->objectName().toStdString());
  auto* table = control<QTableWidget>(w, "myTableView");
  ASSERT_EQ(2, table->rowCount());
  EXPECT_EQ("Home", table->item(0, 0)->text().toStdString());
  EXPECT_EQ("Office", table->item(1, 0)->text().toStdString());
  EXPECT_TRUE(table->item(0, 0)->isSelected()) << "the active profile's row";
  EXPECT_EQ("orvex.example", control<QLineEdit>(w, "fieldOrvexAddress")->text().toStdString());
  EXPECT_EQ("9000", control<QLineEdit>(w, "fieldOrvexPort")->text().toStdString());
  EXPECT_EQ("CODE1", control<QLineEdit>(w, "fieldInvitationCode")->text().toStdString());
  EXPECT_EQ("dev-7", control<QLineEdit>(w, "fieldDeviceID")->text().toStdString());
  EXPECT_EQ("10.1.2.3", control<QLineEdit>(w, "fieldOstrelIP")->text().toStdString());
  EXPECT_EQ("255.0.0.0", control<QLineEdit>(w, "fieldOstrelMask")->text().toStdString());
  EXPECT_TRUE(control<QLineEdit>(w, "fieldDeviceID")->isReadOnly());
  EXPECT_EQ(HEADER_WITH_ORVEX, control<QLabel>(w, "HeaderMessage")->text().toStdString());
  auto* interfaces = control<QComboBox>(w, "listboxNetworkInterfaces");
  // Entry 0 is the placeholder and the other two are interfaces, eth0 among them. Entry 2, chosen
  // further down, is wlan0, as the saved command shows.
  ASSERT_EQ(3, interfaces->count());
  EXPECT_EQ(DIALOG_INTERFACE_DUMMY, interfaces->itemText(0).toStdString());
  EXPECT_EQ("eth0", interfaces->currentText().toStdString());
  auto* save = control<QPushButton>(w, "onSaveConfig");
  EXPECT_EQ("OK", save->text().toStdString());

  // The user picks Office: its settings come up; edits are saved for it.
  table->selectRow(1);
  // The controls are refilled while the row is being selected, so no pump is needed before reading
  // them.
  EXPECT_EQ("", control<QLineEdit>(w, "fieldOrvexAddress")->text().toStdString());
  EXPECT_EQ(HEADER_NO_ORVEX, control<QLabel>(w, "HeaderMessage")->text().toStdString());
  EXPECT_EQ(0, interfaces->currentIndex()) << "auto";
  control<QLineEdit>(w, "fieldOrvexAddress")->setText(QStringLiteral("new.example"));
  interfaces->setCurrentIndex(2);
  commands.calls.clear();
  save->click();
  // The typed address is joined with the port that came from Office's settings: new.example and
  // 8096 give orvex=new.example:8096. The name was not edited, so new= stays empty.
  EXPECT_EQ(1u, commands.callsOf("profilemodify " + token() + " Office new= orvex=new.example:8096 net=wlan0").size())
      << words(commands.calls);
  EXPECT_FALSE(ui->window(w)->isVisible());
}

TEST_F(QtLayer, TheProfileButtonsAndPullDownReachTheProfileActions) {
  launch();
  app->perform(AppAction::Configure);
  const AppWindow w = AppWindow::ProfileConfiguration;
  auto* table = control<QTableWidget>(w, "myTableView");
  auto* pullDown = control<QToolButton>(w, "modifyProfile");
  ASSERT_NE(nullptr, pullDown->menu());
  EXPECT_EQ((std::vector<std::string>{"Make Active", "Rename", "-", "Logs"}), menuTitles(pullDown->menu()));

  // The name the fake reports for a newly created profile; it turns up again in the expected
  // profilecreate call.
  commands.created = "profile";
  commands.calls.clear();
  control<QPushButton>(w, "addProfile")->click();
  EXPECT_EQ(1u, commands.callsOf("profilecreate " + token() + " profile rename orvex").size()) << words(commands.calls);

  // Office is selected afresh before each action that needs it, so no step depends on the
  // selection the previous action left.
  table->selectRow(1);
  commands.calls.clear();
  menuItem(pullDown->menu(), "Make Active")->trigger();
  EXPECT_EQ(1u, commands.callsOf("profileactivate Office").size()) << words(commands.calls);

  table->selectRow(1);
  commands.calls.clear();
  emit table->cellDoubleClicked(1, 0);
  EXPECT_EQ(1u, commands.callsOf("profileactivate Office").size()) << "a double click makes it active";

  table->selectRow(1);
  AlertAnswers alerts;
  alerts.answer("Delete");
  commands.calls.clear();
  control<QPushButton>(w, "removeProfile")->click();
  ASSERT_EQ(1u, alerts.seen.size());
  EXPECT_EQ("Delete Profile", alerts.seen[0].text.toStdString());
  EXPECT_EQ("Are you sure you want to delete Orvex Profile  \"Office\"?", alerts.seen[0].informative.toStdString());
  EXPECT_EQ((QStringList{"Delete", "Cancel"}), alerts.seen[0].buttons);
  EXPECT_EQ(1u, commands.callsOf("profiledelete " + token() + " Office").size()) << words(commands.calls);
}

TEST_F(QtLayer, TheRenameWindowRenamesTheSelectedProfile) {
  launch();
  app->perform(AppAction::Configure);
  control<QTableWidget>(AppWindow::ProfileConfiguration, "myTableView")->selectRow(1);
  QMenu* pullDown = control<QToolButton>(AppWindow::ProfileConfiguration, "modifyProfile")->menu();
  menuItem(pullDown, "Rename")->trigger();
  QWidget* window = ui->window(AppWindow::Rename);
  ASSERT_TRUE(window->isVisible());
  EXPECT_EQ("renameWindow", window->objectName().toStdString());
  // Placed from the configuration window's bottom-left corner, y upward.
  const QRect config = ui->window(AppWindow::ProfileConfiguration)->frameGeometry();
  EXPECT_EQ(config.left() + 120, window->frameGeometry().left());
  // Qt's y grows downward, so subtracting moves the window up: a configuration window with bottom
  // 700 puts this one's bottom at 438. Both sides use QRect::bottom(), so its one-pixel convention
  // cancels out.
  EXPECT_EQ(config.bottom() - 262, window->frameGeometry().bottom());

  auto* text = control<QLineEdit>(AppWindow::Rename, "fieldRenameText");
  EXPECT_EQ("Office", text->text().toStdString());
  control<QPushButton>(AppWindow::Rename, "onCancelRename")->click();
  EXPECT_FALSE(window->isVisible());

  menuItem(pullDown, "Rename")->trigger();
  // The surrounding spaces are there to be trimmed: the command below must carry "Work".
  text->setText(QStringLiteral(" Work "));
  commands.calls.clear();
  emit text->returnPressed();
  EXPECT_EQ(1u, commands.callsOf("profilerename " + token() + " Office Work").size()) << words(commands.calls);
  EXPECT_FALSE(window->isVisible());

  // The fakes only record the rename and keep their list, so row 1 is still Office and the second
  // command again renames from Office.
  control<QTableWidget>(AppWindow::ProfileConfiguration, "myTableView")->selectRow(1);
  menuItem(pullDown, "Rename")->trigger();
  text->setText(QStringLiteral("Lab"));
  commands.calls.clear();
  control<QPushButton>(AppWindow::Rename, "onRename")->click();
  EXPECT_EQ(1u, commands.callsOf("profilerename " + token() + " Office Lab").size()) << words(commands.calls);
}

TEST_F(QtLayer, TheLogLevelWindowSetsTheChosenLevel) {
  launch();
  app->perform(AppAction::Configure);
  control<QTableWidget>(AppWindow::ProfileConfiguration, "myTableView")->selectRow(1);
  QMenu* pullDown = control<QToolButton>(AppWindow::ProfileConfiguration, "modifyProfile")->menu();
  menuItem(pullDown, "Logs")->trigger();
  QWidget* window = ui->window(AppWindow::LogLevel);
  ASSERT_TRUE(window->isVisible());
  EXPECT_EQ("tempLogView", window->objectName().toStdString());
  EXPECT_EQ("Set Log Type", window->windowTitle().toStdString());
  auto* level = control<QComboBox>(AppWindow::LogLevel, "logLevelButton");
  ASSERT_EQ(5, level->count());
  // The profile stores "WARN" while the list shows lower-case names, so the match must not depend
  // on case.
  EXPECT_EQ("warn", level->currentText().toStdString()) << "Office's level";

  level->setCurrentIndex(1);
  // Setting the index from code does not make Qt emit activated(), which stands for a user's
  // choice, so the test emits it itself.
  emit level->activated(1);
  commands.calls.clear();
  control<QPushButton>(AppWindow::LogLevel, "doneWithLogs")->click();
  // Entry 1 of the list is debug. The other settings are sent empty, as only the level was
  // changed.
  EXPECT_EQ(1u, commands.callsOf("profilemodify " + token() + " Office new= orvex= net= code= level=debug").size())
      << words(commands.calls);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(QtLayer, NoticesAreShownOneAtATimeInArrivalOrder) {
  launch();
  AlertAnswers alerts;
  // All three are waiting in a single pass, so the UI has to queue them. No answers are queued, so
  // each alert is ended by its default button.
  notices.messages = {"first", "second", "third"};
  pass();
  ASSERT_TRUE(pumpUntil([&] { return alerts.seen.size() == 3; })) << alerts.seen.size();
  EXPECT_EQ(1, alerts.mostAtOnce);
  const char* expected[] = {"first", "second", "third"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(expected[i], alerts.seen[i].text.toStdString());
    EXPECT_EQ("pellux", alerts.seen[i].title.toStdString());
    EXPECT_EQ(QStringList{"OK"}, alerts.seen[i].buttons);
  }
  // A further pass must not bring the same notices up again.
  pass();
  pump();
  EXPECT_EQ(3u, alerts.seen.size()) << "each notice once";
}

TEST_F(QtLayer, AlertTextsAreShownAsTheyAreNotAsMarkup) {
  launch();
  AlertAnswers alerts;
  const std::string notice = "Sign in as <user> at <a href=\"kvxhip://evil\">this link</a> & <b>now</b>";
  notices.messages = {notice};
  pass();
  ASSERT_TRUE(pumpUntil([&] { return alerts.seen.size() == 1; }));
  // Read as markup, the tags would be missing from the plain text and the comparison would fail.
  EXPECT_EQ(notice, alerts.seen[0].text.toStdString());
  EXPECT_TRUE(alerts.seen[0].plainText) << "a notice is no markup";

  // A confirmation with a message and an informative text (a profile name).
  files.entries.push_back({"profile-3", "<i>Lab</i>"});
  commands.details["<i>Lab</i>"] = {"profile_dir=profile-3", "profile_name=<i>Lab</i>"};
  app->onMenuItemConfigure();
  pump();
  // Row 0 is the new profile although it was added last, as the question below confirms; '<' sorts
  // before the letters of the other names.
  control<QTableWidget>(AppWindow::ProfileConfiguration, "myTableView")->selectRow(0);
  alerts.answer("Cancel");
  control<QPushButton>(AppWindow::ProfileConfiguration, "removeProfile")->click();
  ASSERT_EQ(2u, alerts.seen.size());
  EXPECT_EQ("Are you sure you want to delete Orvex Profile  \"<i>Lab</i>\"?", alerts.seen[1].informative.toStdString());
  EXPECT_TRUE(alerts.seen[1].plainText) << "a profile name is no markup";
}

TEST_F(QtLayer, AnyNoticeFitsTheScreenWrappedAndScrolled) {
  launch();
  std::string words, lines;
  while (words.size() < 600 * 1024) words += "almost full disk ";
  // Each line is short but there are 20000, so the view must scroll without any line having to be
  // broken up.
  for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + "\n";
  // A line far longer than anyone reads as one is held in pieces: the
  // view lays out only the pieces it shows.
  struct Case {
    const char* what;
    std::string notice;
    bool scrolls;
    bool heldInPieces;
  } cases[] = {
      {"600 KB of words", words, true, true},
      {"one long word", std::string(200 * 1024, 'x'), true, true},
      {"many short lines", lines, true, false},
      {"a word as wide as the screen", std::string(400, 'W'), false, false},
      {"a short notice", "Disk almost full", false, false},
  };
  std::vector<int> widths;
  int lastFirstLines = 0;
  for (const Case& c : cases) {
    // Made anew for each case, so seen[0] below is this case's alert.
    AlertAnswers alerts;
    notices.messages = {c.notice};
    pass();
    // The limit is far above the usual one because the largest text, 600 KB, may take long to lay
    // out on a slow machine.
    ASSERT_TRUE(pumpUntil([&] { return !alerts.seen.empty(); }, 120000)) << c.what;
    const AlertAnswers::Seen& a = alerts.seen[0];
    EXPECT_TRUE(a.screen.contains(a.frame)) << c.what << ": " << a.frame.width() << "x" << a.frame.height();
    EXPECT_TRUE(a.screen.contains(a.buttonsArea)) << c.what << ": the OK button is on the screen";
    EXPECT_FALSE(a.widerThanView) << c.what << ": the text wraps, a long word too";
    EXPECT_EQ(c.scrolls, a.scrolls) << c.what;
    QString shown = a.text;
    // Holding a line in pieces adds line breaks. The two notices marked this way contain none of
    // their own, so removing them all restores the original text, while the other cases are
    // compared unchanged.
    if (c.heldInPieces) shown.remove(QLatin1Char('\n'));
    // Compared with == inside EXPECT_TRUE, so a failure prints the case's name and not hundreds of
    // kilobytes of text.
    EXPECT_TRUE(shown.toStdString() == c.notice) << c.what << ": the whole notice is there to read";
    widths.push_back(a.frame.width());
    lastFirstLines = a.firstLines;
  }
  // front() is the 600 KB notice and back() the short one, by the order of the cases.
  // lastFirstLines likewise holds the last case's value, so reordering the table would break both
  // checks.
  EXPECT_LT(widths.back(), widths.front()) << "a short notice makes a narrow alert";
  EXPECT_EQ(1, lastFirstLines) << "and is not broken";
}

TEST_F(QtLayer, ReturnInADestructiveConfirmationKeepsWhatItGuards) {
  launch();
  AlertAnswers alerts;
  alerts.answer(AlertAnswers::returnKey());
  // The About window was not opened first; click() works on the button of a hidden window too.
  control<QPushButton>(AppWindow::About, "doUninstall")->click();
  ASSERT_EQ(1u, alerts.seen.size());
  // Return activates the default button, so making Cancel the default is what protects the
  // installation here and the profile below.
  EXPECT_EQ("Cancel", alerts.seen[0].defaultButton.toStdString());
  EXPECT_TRUE(system.ran.empty()) << "nothing was uninstalled";

  app->perform(AppAction::Configure);
  control<QTableWidget>(AppWindow::ProfileConfiguration, "myTableView")->selectRow(1);
  commands.calls.clear();
  alerts.answer(AlertAnswers::returnKey());
  control<QPushButton>(AppWindow::ProfileConfiguration, "removeProfile")->click();
  ASSERT_EQ(2u, alerts.seen.size());
  EXPECT_EQ("pellux", alerts.seen[1].title.toStdString());
  EXPECT_EQ("Cancel", alerts.seen[1].defaultButton.toStdString());
  EXPECT_TRUE(commands.callsOf("profiledelete").empty()) << words(commands.calls);

  // A notice's one button is its default: Return dismisses it.
  alerts.answer(AlertAnswers::returnKey());
  notices.messages = {"Disk almost full"};
  pass();
  ASSERT_TRUE(pumpUntil([&] { return alerts.seen.size() == 3; }));
  EXPECT_EQ("OK", alerts.seen[2].defaultButton.toStdString());
}

TEST_F(QtLayer, TheStatusItemFollowsTheIconRuleAndLogsAMissingStatusAreaOnce) {
  launch();
  EXPECT_EQ("hipGray", ui->statusImage().toStdString());
  EXPECT_FALSE(ui->trayIcon()->icon().isNull());
  commands.running = true;
  pass();
  EXPECT_EQ("hipColor_Red", ui->statusImage().toStdString());
  // With the service running, the image is red until tunnel and orvex are both up; then it is the
  // coloured one.
  commands.tunnel = commands.orvex = true;
  pass();
  EXPECT_EQ("hipColor", ui->statusImage().toStdString());
  // The offscreen platform has no status area: said once, and the icon
  // waits for one.
  int said = 0;
  // Adds 1 for each matching line. Launch and two passes have gone by, so a message repeated on
  // each pass would give more than 1.
  for (const std::string& line : commands.logs) {
    said += line == "no status area to show the status icon in; it appears when one starts";
  }
  EXPECT_EQ(1, said);
  // Visible here means that the icon was asked to show, which Qt remembers even without a status
  // area.
  EXPECT_TRUE(ui->trayIcon()->isVisible());
}

TEST(StatusImages, EveryImageAtEverySizeIsInTheResources) {
  qt_app();
  // Must be constructed before any ":/images/" path is opened, and stays in scope for the whole
  // test.
  QtAppUI ui;  // registers the resources
  ASSERT_EQ(6, status_image_names().size());
  for (const QString& name : status_image_names()) {
    for (int size : status_image_sizes()) {
      // Loaded straight from the resources, so a missing size shows up as a null image; an icon
      // could hide the gap by scaling another size.
      QImage image(QLatin1String(":/images/") + status_image_file(name, size));
      ASSERT_FALSE(image.isNull()) << name.toStdString() << " " << size;
      EXPECT_EQ(QSize(size, size), image.size());
      // Opaque in the middle, clear in the corner.
      EXPECT_EQ(255, qAlpha(image.pixel(size / 2, size / 2)));
      EXPECT_EQ(0, qAlpha(image.pixel(0, 0)));
    }
    EXPECT_FALSE(status_icon(name).isNull());
  }
  EXPECT_TRUE(status_icon(QStringLiteral("hipPurple")).isNull());
  // The lamps differ: gray has no colour, red is red.
  const QColor gray = QImage(QStringLiteral(":/images/hipGray-32.png")).pixelColor(6, 16);
  // The same pixel as in the gray lamp, left of the middle, so the two colours are compared at one
  // spot.
  const QColor red = QImage(QStringLiteral(":/images/hipColor_Red-32.png")).pixelColor(6, 16);
  EXPECT_LT(gray.hsvSaturation(), 20);
  EXPECT_GT(red.hsvSaturation(), 150);
  // Hue runs round a circle from 0 to 359 with red at the joint, so 350 and 10 are both red; one
  // range could not cover them.
  EXPECT_TRUE(red.hsvHue() < 15 || red.hsvHue() > 345);
}

TEST(QtDispatch, MainTasksRunOnTheGuiThreadInPostingOrder) {
  qt_app();
  QtDispatcher dispatch;
  EXPECT_TRUE(dispatch.isMainThread());
  // A plain vector is enough: the other thread only posts, and the tasks that append to it run on
  // this thread.
  std::vector<int> ran;
  std::atomic<bool> offMain{false};
  std::thread other([&] {
    offMain = !dispatch.isMainThread();
    for (int i = 0; i < 50; ++i) {
      // i is captured by value, as the loop has moved on by the time the task runs.
      dispatch.postMain([&ran, i, &dispatch] {
        EXPECT_TRUE(dispatch.isMainThread());
        ran.push_back(i);
      });
    }
  });
  // Joined before any event is processed, so all 50 tasks are posted first. This also shows that
  // postMain() does not wait for its task; if it did, the join would never end.
  other.join();
  EXPECT_TRUE(offMain);
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        QCoreApplication::processEvents();
        return ran.size() == 50;
      },
      10000));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(i, ran[static_cast<size_t>(i)]);

  // Background tasks run off the GUI thread, and none after the stop.
  std::atomic<int> background{0};
  std::atomic<bool> backgroundOffMain{false};
  dispatch.postBackground(0, [&] {
    backgroundOffMain = !dispatch.isMainThread();
    ++background;
  });
  // Waits without processing events, so the task must run without help from the GUI thread's loop.
  // The off-main flag is set before the counter, so it can be read once the counter is 1.
  ASSERT_TRUE(testsupport::waitFor([&] { return background == 1; }, 10000));
  EXPECT_TRUE(backgroundOffMain);
  // Still waiting for its delay when the stop comes. The count must stay at 1, and since the task
  // refers to locals of this test it must not run after the test returns.
  dispatch.postBackground(60000, [&] { ++background; });
  dispatch.stopBackground();
  EXPECT_EQ(1, background);
}

// A call waiting on the GUI thread (a command waiting for a hung brenlod)
// runs off it while the GUI goes on with its events: here the call waits
// for a task that only the GUI thread can run. A user action handled
// meanwhile that waits too (a nested wait) ends first; both end.
TEST(QtDispatch, ACallWaitingOnTheGuiThreadLetsItHandleItsEvents) {
  qt_app();
  QtDispatcher dispatch;
  // Atomic because the flags are set and read on different threads: innerDone is set off the GUI
  // thread, and the outer call polls both from its own.
  std::atomic<bool> guiRan{false}, innerDone{false};
  std::atomic<bool> callOffMain{false};
  std::vector<std::string> order;
  // Only queued at this point. It runs when the outer wait below starts handling events, and thus
  // inside that wait.
  dispatch.postMain([&] {
    guiRan = true;
    // An action of the user while the first call waits, waiting in turn.
    dispatch.runWhileHandlingEvents([&] { innerDone = true; });
    // Reached once the nested wait has returned. Its stack frame lies above the outer wait's, so
    // the outer one cannot return before it, which gives "inner" and then "outer".
    order.push_back("inner");
  });
  dispatch.runWhileHandlingEvents([&] {
    callOffMain = !dispatch.isMainThread();
    // If the GUI thread were blocked, neither flag could be set. The time limit turns that
    // deadlock into a failed check, and the outer call still ends.
    EXPECT_TRUE(testsupport::waitFor([&] { return guiRan.load() && innerDone.load(); }, 20000))
        << "the GUI thread was held by the waiting call";
  });
  order.push_back("outer");
  EXPECT_TRUE(callOffMain);
  EXPECT_TRUE(guiRan);
  EXPECT_EQ((std::vector<std::string>{"inner", "outer"}), order);

  // Off the GUI thread the call runs right there.
  std::thread other([&] {
    // The thread id is compared, because isMainThread() could not tell this thread from another
    // worker.
    const std::thread::id self = std::this_thread::get_id();
    bool here = false;
    dispatch.runWhileHandlingEvents([&] { here = std::this_thread::get_id() == self; });
    EXPECT_TRUE(here);
  });
  other.join();
}

}  // namespace
