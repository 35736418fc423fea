// The layouts of the application's windows.
#include "AppWindows.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "AppUI.h"
#include "StatusImages.h"

namespace {

QLineEdit* field(QWidget* parent, TextControl control, bool editable = true) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(control_name(control)));
  edit->setReadOnly(!editable);
  return edit;
}

QPushButton* button(QWidget* parent, const char* name, const QString& title) {
  auto* b = new QPushButton(title, parent);
  b->setObjectName(QLatin1String(name));
  return b;
}

// A row of buttons pushed to the right.
QHBoxLayout* button_row(std::initializer_list<QPushButton*> buttons) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (QPushButton* b : buttons) row->addWidget(b);
  return row;
}

}  // namespace

AppWindowBase::AppWindowBase(const char* objectName) : QWidget(nullptr, Qt::Dialog) {
  setObjectName(QLatin1String(objectName));
}

void AppWindowBase::closeEvent(QCloseEvent* event) {
  if (onClose) onClose();
  event->accept();
}

void AppWindowBase::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

AboutWindow::AboutWindow() : AppWindowBase(window_name(AppWindow::About)) {
  setWindowTitle(QStringLiteral("About pellux"));
  auto* lamp = new QLabel(this);
  lamp->setPixmap(status_icon(QStringLiteral("hipColor")).pixmap(64, 64));
  auto* name = new QLabel(QStringLiteral("Korvane Networks pellux"), this);
  QFont big = name->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.3);
  name->setFont(big);
  auto* blurb = new QLabel(QStringLiteral("The HIP overlay service of this workstation."), this);
  firmwareVersion = new QLabel(this);
  firmwareVersion->setObjectName(QLatin1String(control_name(TextControl::FirmwareVersion)));
  firmwareVersion->setTextInteractionFlags(Qt::TextSelectableByMouse);
  uninstall = button(this, action_name(AppAction::Uninstall), QStringLiteral("Uninstall..."));
  closeButton = button(this, "closeAbout", QStringLiteral("Close"));
  closeButton->setDefault(true);
  connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

  auto* text = new QVBoxLayout;
  text->addWidget(name);
  text->addWidget(blurb);
  text->addWidget(firmwareVersion);
  text->addStretch(1);
  auto* top = new QHBoxLayout;
  top->addWidget(lamp, 0, Qt::AlignTop);
  top->addSpacing(12);
  top->addLayout(text, 1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(uninstall);
  buttons->addStretch(1);
  buttons->addWidget(closeButton);
  all->addLayout(buttons);
}

ProfileConfigurationWindow::ProfileConfigurationWindow()
    : AppWindowBase(window_name(AppWindow::ProfileConfiguration)) {
  setWindowTitle(QStringLiteral("pellux Profiles"));
  header = new QLabel(this);
  header->setObjectName(QLatin1String(control_name(TextControl::HeaderMessage)));
  header->setWordWrap(true);

  table = new QTableWidget(0, 1, this);
  table->setObjectName(QStringLiteral("myTableView"));
  table->horizontalHeader()->hide();
  table->horizontalHeader()->setStretchLastSection(true);
  table->verticalHeader()->hide();
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setShowGrid(false);
  table->setMinimumWidth(180);

  add = button(this, "addProfile", QStringLiteral("+"));
  add->setToolTip(QStringLiteral("New profile"));
  remove = button(this, "removeProfile", QStringLiteral("\u2212"));
  remove->setToolTip(QStringLiteral("Delete the selected profile"));
  for (QPushButton* b : {add, remove}) b->setFixedWidth(b->sizeHint().height() + 6);
  actions = new QToolButton(this);
  actions->setObjectName(QStringLiteral("modifyProfile"));
  actions->setText(QStringLiteral("\u2699"));
  actions->setToolTip(QStringLiteral("Profile actions"));
  actions->setPopupMode(QToolButton::InstantPopup);

  orvexAddress = field(this, TextControl::OrvexAddress);
  orvexPort = field(this, TextControl::OrvexPort);
  invitationCode = field(this, TextControl::InvitationCode);
  interfaces = new QComboBox(this);
  interfaces->setObjectName(QLatin1String(choice_name(ChoiceControl::NetworkInterfaces)));
  deviceID = field(this, TextControl::DeviceID, false);
  ostrelIP = field(this, TextControl::OstrelIP, false);
  ostrelMask = field(this, TextControl::OstrelMask, false);
  save = button(this, "onSaveConfig", QStringLiteral("OK"));
  save->setDefault(true);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Orvex address:"), orvexAddress);
  form->addRow(QStringLiteral("Orvex port:"), orvexPort);
  form->addRow(QStringLiteral("Invitation code:"), invitationCode);
  form->addRow(QStringLiteral("Network:"), interfaces);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  form->addRow(line);
  form->addRow(QStringLiteral("Device ID:"), deviceID);
  form->addRow(QStringLiteral("Ostrel IP:"), ostrelIP);
  form->addRow(QStringLiteral("Ostrel mask:"), ostrelMask);

  auto* tools = new QHBoxLayout;
  tools->setSpacing(2);
  tools->addWidget(add);
  tools->addWidget(remove);
  tools->addWidget(actions);
  tools->addStretch(1);
  auto* left = new QVBoxLayout;
  left->addWidget(table, 1);
  left->addLayout(tools);

  auto* middle = new QHBoxLayout;
  middle->addLayout(left, 2);
  middle->addSpacing(12);
  middle->addLayout(form, 3);

  auto* all = new QVBoxLayout(this);
  all->addWidget(header);
  all->addLayout(middle, 1);
  all->addLayout(button_row({save}));
  resize(620, 330);
}

SignInWindow::SignInWindow() : AppWindowBase(window_name(AppWindow::SignIn)) {
  setWindowTitle(QStringLiteral("User Authentication"));
  userName = field(this, TextControl::SignInUserName);
  password = field(this, TextControl::SignInPassword);
  password->setEchoMode(QLineEdit::Password);
  signIn = button(this, "onSaveButtonSignIn", QStringLiteral("Sign In"));
  cancel = button(this, "onCancelSignIn", QStringLiteral("Cancel"));
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("User name:"), userName);
  form->addRow(QStringLiteral("Password:"), password);
  auto* all = new QVBoxLayout(this);
  all->addLayout(form);
  all->addLayout(button_row({cancel, signIn}));
  setMinimumWidth(340);
}

RenameWindow::RenameWindow() : AppWindowBase(window_name(AppWindow::Rename)) {
  setWindowTitle(QStringLiteral("Rename Profile"));
  renameText = field(this, TextControl::RenameText);
  rename = button(this, "onRename", QStringLiteral("Rename"));
  cancel = button(this, "onCancelRename", QStringLiteral("Cancel"));
  auto* all = new QVBoxLayout(this);
  all->addWidget(new QLabel(QStringLiteral("New name of the profile:"), this));
  all->addWidget(renameText);
  all->addLayout(button_row({cancel, rename}));
  setMinimumWidth(300);
}

LogLevelWindow::LogLevelWindow() : AppWindowBase(window_name(AppWindow::LogLevel)) {
  setWindowTitle(QStringLiteral("Set Log Type"));
  level = new QComboBox(this);
  level->setObjectName(QLatin1String(choice_name(ChoiceControl::LogLevel)));
  done = button(this, "doneWithLogs", QStringLiteral("OK"));
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Log level of the profile:"), this));
  row->addWidget(level, 1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(row);
  all->addLayout(button_row({done}));
  setMinimumWidth(280);
}
