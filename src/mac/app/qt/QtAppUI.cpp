// The status item, the windows and the alerts on Qt, and the forwarding of
// the user's actions to the core.
#include "QtAppUI.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QToolButton>

#include "AppDelegate.h"
#include "AppWindows.h"
#include "StatusImages.h"

// The images are compiled into a static library: register them by name,
// before any window draws one.
static bool init_status_images() {
  Q_INIT_RESOURCE(status_images);
  return true;
}

namespace {

constexpr int kRowMarkSize = 12;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The mark of a profile row: a green dot for the active profile, an empty
// ring for the others.
QIcon row_mark(bool active) {
  QPixmap pixmap(kRowMarkSize, kRowMarkSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing, true);
  if (active) {
    p.setPen(QPen(QColor(0x17, 0x6b, 0x2a), 1));
    p.setBrush(QColor(0x34, 0xc7, 0x59));
  } else {
    p.setPen(QPen(QColor(0x9a, 0x9a, 0x9a), 1));
    p.setBrush(Qt::NoBrush);
  }
  p.drawEllipse(QRectF(1.5, 1.5, kRowMarkSize - 3, kRowMarkSize - 3));
  p.end();
  return QIcon(pixmap);
}

}  // namespace

QtAppUI::QtAppUI()
    : m_imagesReady(init_status_images()),
      m_menu(new QMenu),
      m_profileMenu(new QMenu),
      m_tray(new QSystemTrayIcon),
      m_about(new AboutWindow),
      m_config(new ProfileConfigurationWindow),
      m_signIn(new SignInWindow),
      m_rename(new RenameWindow),
      m_logLevel(new LogLevelWindow) {
  m_menu->setObjectName(QStringLiteral("statusMenu"));
  m_profileMenu->setObjectName(QStringLiteral("modifyProfileMenu"));
  m_config->actions->setMenu(m_profileMenu.get());
  m_tray->setToolTip(QStringLiteral("pellux"));
  m_tray->setContextMenu(m_menu.get());
  QObject::connect(m_menu.get(), &QMenu::aboutToShow, [this] { validateMenu(); });
  // A click on the status item opens its menu, as on the desktop it came
  // from; the other button opens it through the context menu.
  QObject::connect(m_tray.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason why) {
    if (why != QSystemTrayIcon::Trigger) return;
    // Under the icon, as a menu-bar menu; Qt keeps it on the screen.
    const QRect icon = m_tray->geometry();
    m_menu->popup(icon.isValid() ? icon.bottomLeft() + QPoint(0, 1) : QCursor::pos());
  });
  wireWindows();
}

QtAppUI::~QtAppUI() {
  // The tray icon refers to the menu: it goes first.
  m_tray.reset();
}

void QtAppUI::connectTo(AppDelegate& app) { m_app = &app; }

void QtAppUI::forward(AppAction action) {
  if (m_app != nullptr) m_app->perform(action);
}

void QtAppUI::wireWindows() {
  // A call of one operation of the core's parts, once the core is there.
  auto profiles = [this](void (ProfileActions::*op)()) {
    return [this, op] {
      if (m_app != nullptr) (m_app->profileActions().*op)();
    };
  };
  auto poll = [this](void (StatusPoll::*op)()) {
    return [this, op] {
      if (m_app != nullptr) (m_app->poll().*op)();
    };
  };

  QObject::connect(m_about->uninstall, &QPushButton::clicked, [this] { forward(AppAction::Uninstall); });

  ProfileConfigurationWindow* c = m_config.get();
  QObject::connect(c->save, &QPushButton::clicked, [this] { forward(AppAction::SaveConfig); });
  QObject::connect(c->add, &QPushButton::clicked, profiles(&ProfileActions::addProfile));
  QObject::connect(c->remove, &QPushButton::clicked, profiles(&ProfileActions::removeProfile));
  QObject::connect(c->table, &QTableWidget::cellDoubleClicked, profiles(&ProfileActions::doubleClickedProfile));
  QObject::connect(c->table, &QTableWidget::itemSelectionChanged, [this, c] {
    if (m_fillingTable || m_app == nullptr) return;
    const QModelIndexList rows = c->table->selectionModel()->selectedRows();
    m_app->profileWindow().tableViewSelectionDidChange(rows.isEmpty() ? -1 : rows.first().row());
  });

  SignInWindow* s = m_signIn.get();
  QObject::connect(s->signIn, &QPushButton::clicked, poll(&StatusPoll::onSaveButtonSignIn));
  QObject::connect(s->password, &QLineEdit::returnPressed, poll(&StatusPoll::passwordActionTriggered));
  QObject::connect(s->userName, &QLineEdit::returnPressed, [s] { s->password->setFocus(); });
  QObject::connect(s->cancel, &QPushButton::clicked, poll(&StatusPoll::onCancelSignIn));
  s->onClose = poll(&StatusPoll::onCancelSignIn);

  RenameWindow* r = m_rename.get();
  QObject::connect(r->rename, &QPushButton::clicked, profiles(&ProfileActions::renameProfile));
  QObject::connect(r->renameText, &QLineEdit::returnPressed, profiles(&ProfileActions::renameProfileActionTriggered));
  QObject::connect(r->cancel, &QPushButton::clicked, profiles(&ProfileActions::doCancel));
  r->onClose = profiles(&ProfileActions::doCancel);

  LogLevelWindow* l = m_logLevel.get();
  QObject::connect(l->level, &QComboBox::activated, [this, l](int index) {
    if (m_app != nullptr) m_app->profileActions().setLogMode(l->level->itemText(index).toStdString());
  });
  QObject::connect(l->done, &QPushButton::clicked, profiles(&ProfileActions::doneWithLogs));
}

// ---- status item

void QtAppUI::setStatusImage(const std::string& imageName) {
  const QString name = qs(imageName);
  if (name == m_image) return;  // the panel redraws nothing on a steady state
  m_image = name;
  m_tray->setIcon(status_icon(name));
  if (!m_tray->isVisible()) {
    if (!QSystemTrayIcon::isSystemTrayAvailable() && !m_noTrayLogged && m_app != nullptr) {
      m_app->context().log("no status area to show the status icon in; it appears when one starts");
      m_noTrayLogged = true;
    }
    m_tray->show();
  }
}

QAction* QtAppUI::addMenuEntry(QMenu& menu, const MenuEntry& entry) {
  if (entry.action == AppAction::Separator) return menu.addSeparator();
  QAction* a = menu.addAction(qs(entry.title));
  a->setObjectName(QLatin1String(action_name(entry.action)));
  const AppAction action = entry.action;
  QObject::connect(a, &QAction::triggered, [this, action] { forward(action); });
  return a;
}

void QtAppUI::setStatusMenu(const std::vector<MenuEntry>& entries) {
  m_menu->clear();
  m_menuActions.clear();
  for (const MenuEntry& e : entries) {
    QAction* a = addMenuEntry(*m_menu, e);
    if (e.action != AppAction::Separator) m_menuActions[e.action] = a;
  }
}

void QtAppUI::addStatusMenuItem(const MenuEntry& entry) {
  QAction* a = addMenuEntry(*m_menu, entry);
  if (entry.action != AppAction::Separator) m_menuActions[entry.action] = a;
}

void QtAppUI::removeStatusMenuItem(AppAction action) {
  auto at = m_menuActions.find(action);
  if (at == m_menuActions.end()) return;
  m_menu->removeAction(at->second);
  delete at->second;
  m_menuActions.erase(at);
}

void QtAppUI::validateMenu() {
  if (m_app == nullptr) return;
  for (auto& [action, item] : m_menuActions) item->setEnabled(m_app->validateMenuItem(action));
}

void QtAppUI::setProfileActionsMenu(const std::vector<MenuEntry>& entries) {
  m_profileMenu->clear();
  for (const MenuEntry& e : entries) addMenuEntry(*m_profileMenu, e);
}

// ---- windows

AppWindowBase* QtAppUI::windowOf(AppWindow window) {
  switch (window) {
    case AppWindow::About: return m_about.get();
    case AppWindow::Rename: return m_rename.get();
    case AppWindow::ProfileConfiguration: return m_config.get();
    case AppWindow::SignIn: return m_signIn.get();
    case AppWindow::LogLevel: return m_logLevel.get();
  }
  return nullptr;
}

QWidget* QtAppUI::window(AppWindow window) { return windowOf(window); }

void QtAppUI::placeWindow(AppWindowBase* w, const WindowRequest& how) {
  // A window without a size of its own takes the size its layout asks for.
  if (!m_placed[w] && !w->testAttribute(Qt::WA_Resized)) w->adjustSize();
  if (how.placeRelative) {
    // The core counts from the frames' bottom-left corners with y upward;
    // Qt from their top-left corners with y downward.
    // A window not shown yet has no frame: it will get one like the other's.
    const AppWindowBase* other = windowOf(how.relativeTo);
    const QRect r = other->frameGeometry();
    const int frameHeight = w->height() + (r.height() - other->height());
    w->move(r.left() + how.dx, r.top() + r.height() - how.dy - frameHeight);
  } else if (how.centre || !m_placed[w]) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
      const QRect area = screen->availableGeometry();
      w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
  }
  m_placed[w] = true;
}

void QtAppUI::showWindow(AppWindow window, const WindowRequest& how) {
  AppWindowBase* w = windowOf(window);
  if (!how.title.empty()) w->setWindowTitle(qs(how.title));
  // Window managers decide whether a window may be dragged: "immovable" is
  // left to them.
  if (w->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != how.onTop) {
    w->setWindowFlag(Qt::WindowStaysOnTopHint, how.onTop);
  }
  placeWindow(w, how);
  w->show();
  w->raise();
  if (how.takeFocus) w->activateWindow();
  if (QLineEdit* edit = lineEdit(how.focus)) {
    w->activateWindow();
    edit->setFocus(Qt::OtherFocusReason);
  }
  m_lastShown = w;
}

void QtAppUI::hideWindow(AppWindow window) { windowOf(window)->hide(); }

bool QtAppUI::isWindowVisible(AppWindow window) { return windowOf(window)->isVisible(); }

// ---- controls

QLineEdit* QtAppUI::lineEdit(TextControl control) {
  switch (control) {
    case TextControl::SignInUserName: return m_signIn->userName;
    case TextControl::SignInPassword: return m_signIn->password;
    case TextControl::OrvexAddress: return m_config->orvexAddress;
    case TextControl::OrvexPort: return m_config->orvexPort;
    case TextControl::InvitationCode: return m_config->invitationCode;
    case TextControl::DeviceID: return m_config->deviceID;
    case TextControl::OstrelIP: return m_config->ostrelIP;
    case TextControl::OstrelMask: return m_config->ostrelMask;
    case TextControl::RenameText: return m_rename->renameText;
    default: return nullptr;
  }
}

QLabel* QtAppUI::label(TextControl control) {
  if (control == TextControl::HeaderMessage) return m_config->header;
  if (control == TextControl::FirmwareVersion) return m_about->firmwareVersion;
  return nullptr;
}

void QtAppUI::setText(TextControl control, const std::string& text) {
  if (QLineEdit* edit = lineEdit(control)) {
    edit->setText(qs(text));
  } else if (QLabel* l = label(control)) {
    l->setText(qs(text));
  }
}

std::string QtAppUI::text(TextControl control) {
  if (QLineEdit* edit = lineEdit(control)) return edit->text().toStdString();
  if (QLabel* l = label(control)) return l->text().toStdString();
  return std::string();
}

void QtAppUI::setChoices(ChoiceControl control, const std::vector<std::string>& items, int selected) {
  QComboBox* box = control == ChoiceControl::LogLevel ? m_logLevel->level : m_config->interfaces;
  box->clear();
  for (const std::string& item : items) box->addItem(qs(item));
  box->setCurrentIndex(selected >= 0 && selected < box->count() ? selected : -1);
}

int QtAppUI::selectedChoice(ChoiceControl control) {
  QComboBox* box = control == ChoiceControl::LogLevel ? m_logLevel->level : m_config->interfaces;
  return box->currentIndex();
}

void QtAppUI::setProfileRows(const std::vector<ProfileRow>& rows, int selected) {
  QTableWidget* table = m_config->table;
  m_fillingTable = true;
  table->clearSelection();
  table->setRowCount(static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    auto* item = new QTableWidgetItem(row_mark(rows[i].active), qs(rows[i].name));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    table->setItem(static_cast<int>(i), 0, item);
  }
  if (selected >= 0 && selected < table->rowCount()) {
    table->selectRow(selected);
    table->scrollToItem(table->item(selected, 0));
  }
  m_fillingTable = false;
}

// ---- alerts and the application

int QtAppUI::runAlert(const AlertRequest& alert) {
  QStringList buttons;
  for (const std::string& b : alert.buttons) buttons << qs(b);
  if (buttons.isEmpty()) buttons << QStringLiteral("OK");
  const int preferred =
      alert.defaultButton < static_cast<size_t>(buttons.size()) ? static_cast<int>(alert.defaultButton) : 0;
  // Notices, profile names and invitation hosts come from outside: the box
  // shows them as they are, never as markup (which would drop "<...>" and
  // make links). An alert with no message text shows only its informative
  // text.
  AlertBox box(qs(alert.title), qs(alert.message), qs(alert.informative), buttons, preferred);
  box.exec();
  // Escape, or closing the window, is the last button's choice.
  return box.clicked() >= 0 ? box.clicked() : static_cast<int>(buttons.size()) - 1;
}

void QtAppUI::activate() {
  if (m_lastShown != nullptr && m_lastShown->isVisible()) {
    m_lastShown->raise();
    m_lastShown->activateWindow();
  }
}

void QtAppUI::deactivate() {}

void QtAppUI::terminate() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}
