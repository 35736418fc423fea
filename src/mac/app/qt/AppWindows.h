// The application's five windows as plain forms: About, profile
// configuration, sign-in, rename and log level. Each window and each control
// carries the object name the core knows it by (window_name, control_name,
// choice_name; buttons by the action they start). The forms only lay out
// their controls; QtAppUI wires the controls to the core.
#pragma once

#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QToolButton;

// A top-level window of the application. Closing it only hides it; onClose,
// when set, runs first (Escape closes the window too).
class AppWindowBase : public QWidget {
 public:
  explicit AppWindowBase(const char* objectName);
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

// "aboutWindow".
class AboutWindow : public AppWindowBase {
 public:
  AboutWindow();
  QLabel* firmwareVersion;  // "labelFirmwareVersion"
  QPushButton* uninstall;   // "doUninstall"
  QPushButton* closeButton;  // "closeAbout"
};

// "profileConfigurationWindow".
class ProfileConfigurationWindow : public AppWindowBase {
 public:
  ProfileConfigurationWindow();
  QLabel* header;             // "HeaderMessage"
  QTableWidget* table;        // "myTableView": one column of profile names
  QPushButton* add;           // "addProfile"
  QPushButton* remove;        // "removeProfile"
  QToolButton* actions;       // "modifyProfile": the profile pull-down
  QLineEdit* orvexAddress;    // "fieldOrvexAddress"
  QLineEdit* orvexPort;       // "fieldOrvexPort"
  QLineEdit* invitationCode;  // "fieldInvitationCode"
  QComboBox* interfaces;      // "listboxNetworkInterfaces"
  QLineEdit* deviceID;        // "fieldDeviceID" (shown only)
  QLineEdit* ostrelIP;        // "fieldOstrelIP" (shown only)
  QLineEdit* ostrelMask;      // "fieldOstrelMask" (shown only)
  QPushButton* save;          // "onSaveConfig"
};

// "signInWindow".
class SignInWindow : public AppWindowBase {
 public:
  SignInWindow();
  QLineEdit* userName;  // "fieldUserName"
  QLineEdit* password;  // "fieldPassword"
  QPushButton* signIn;  // "onSaveButtonSignIn"
  QPushButton* cancel;  // "onCancelSignIn"
};

// "renameWindow".
class RenameWindow : public AppWindowBase {
 public:
  RenameWindow();
  QLineEdit* renameText;  // "fieldRenameText"
  QPushButton* rename;    // "onRename"
  QPushButton* cancel;    // "onCancelRename"
};

// "tempLogView".
class LogLevelWindow : public AppWindowBase {
 public:
  LogLevelWindow();
  QComboBox* level;   // "logLevelButton"
  QPushButton* done;  // "doneWithLogs"
};
