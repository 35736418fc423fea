// The application's five windows as plain forms: About, profile
// configuration, sign-in, rename and log level; and the alert box. Each window and each control
// carries the object name the core knows it by (window_name, control_name,
// choice_name; buttons by the action they start). The forms only lay out
// their controls; QtAppUI wires the controls to the core.
#pragma once

#include <QDialog>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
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

// "alert": a modal alert with the lamp, an optional message line
// ("alertMessage"), the informative text ("alertText") and its buttons, all
// shown as plain text. It fits the screen whatever the text's size: the text
// wraps (inside a long word too) and scrolls past the height the screen
// leaves for it, and it is laid out only as far as it is shown.
class AlertBox : public QDialog {
 public:
  // buttons in the order given (at least one); Return presses
  // buttons[defaultButton].
  AlertBox(const QString& title, const QString& messageText, const QString& informative, const QStringList& buttons,
           int defaultButton);
  QLabel* message;
  QPlainTextEdit* text;
  std::vector<QPushButton*> buttons;
  // The button that ended the alert; -1 when none did (Escape, or the
  // window was closed).
  int clicked() const { return m_clicked; }

 private:
  // Sizes the text for the screen the alert comes up on.
  void fitText(const QString& informative);
  int m_clicked = -1;
};
