// The core's user interface on a Qt 6 desktop: the status item as a
// QSystemTrayIcon with the status menu, the five windows, and alerts as
// AlertBox. It draws what the core tells it and forwards every user
// action to the AppDelegate operation of the same name; it decides nothing.
//
// Without a status area (no tray host) it logs that once and keeps running;
// the icon appears when a tray host starts. Main thread only.
#pragma once

#include <QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppUI.h"

class AboutWindow;
class AppDelegate;
class AppWindowBase;
class LogLevelWindow;
class ProfileConfigurationWindow;
class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QSystemTrayIcon;
class QWidget;
class RenameWindow;
class SignInWindow;

class QtAppUI : public AppUI {
 public:
  // Builds the status item (not shown until the first image) and the
  // windows (hidden). Needs the QApplication.
  QtAppUI();
  ~QtAppUI() override;
  QtAppUI(const QtAppUI&) = delete;
  QtAppUI& operator=(const QtAppUI&) = delete;

  // From now on, user actions go to app (which outlives this object's use).
  void connectTo(AppDelegate& app);

  // ---- AppUI
  void setStatusImage(const std::string& imageName) override;
  void setStatusMenu(const std::vector<MenuEntry>& entries) override;
  void addStatusMenuItem(const MenuEntry& entry) override;
  void removeStatusMenuItem(AppAction action) override;
  void setProfileActionsMenu(const std::vector<MenuEntry>& entries) override;
  void showWindow(AppWindow window, const WindowRequest& how) override;
  void hideWindow(AppWindow window) override;
  bool isWindowVisible(AppWindow window) override;
  void setText(TextControl control, const std::string& text) override;
  std::string text(TextControl control) override;
  void setChoices(ChoiceControl control, const std::vector<std::string>& items, int selected) override;
  int selectedChoice(ChoiceControl control) override;
  void setProfileRows(const std::vector<ProfileRow>& rows, int selected) override;
  int runAlert(const AlertRequest& alert) override;
  void activate() override;
  // There is no other application to hand the focus back to on X11 or
  // Wayland: nothing happens.
  void deactivate() override;
  // Leaves the main loop at its next turn (the main function then calls
  // applicationWillTerminate).
  void terminate() override;

  // ---- what the desktop shows, for the tests
  QSystemTrayIcon* trayIcon() { return m_tray.get(); }
  QMenu* statusMenu() { return m_menu.get(); }
  QWidget* window(AppWindow window);
  // The name of the image the status item shows; empty before the first.
  const QString& statusImage() const { return m_image; }

 private:
  AppWindowBase* windowOf(AppWindow window);
  // The widget behind a text control: a field, or a label; null for the
  // other kind.
  QLineEdit* lineEdit(TextControl control);
  QLabel* label(TextControl control);
  void wireWindows();
  QAction* addMenuEntry(QMenu& menu, const MenuEntry& entry);
  // The enabling the core decides, each time the status menu opens.
  void validateMenu();
  void forward(AppAction action);
  void placeWindow(AppWindowBase* w, const WindowRequest& how);

  const bool m_imagesReady;  // first: the windows draw the images
  AppDelegate* m_app = nullptr;
  std::unique_ptr<QMenu> m_menu;
  std::unique_ptr<QMenu> m_profileMenu;
  std::unique_ptr<QSystemTrayIcon> m_tray;
  std::unique_ptr<AboutWindow> m_about;
  std::unique_ptr<ProfileConfigurationWindow> m_config;
  std::unique_ptr<SignInWindow> m_signIn;
  std::unique_ptr<RenameWindow> m_rename;
  std::unique_ptr<LogLevelWindow> m_logLevel;
  std::map<AppAction, QAction*> m_menuActions;  // owned by m_menu
  QString m_image;
  bool m_noTrayLogged = false;
  bool m_fillingTable = false;  // rows set by the core, not chosen by the user
  AppWindowBase* m_lastShown = nullptr;
  std::map<AppWindowBase*, bool> m_placed;  // shown at least once
};
