// The layouts of the application's windows.
#include "AppWindows.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "AppUI.h"
#include "StatusImages.h"

namespace {

// An alert's text is at most this wide, and at most this share of the
// screen's width and height.
constexpr int kAlertTextMaxWidth = 560;
constexpr double kAlertScreenShare = 0.5;
// How much of an alert's text is measured for its width, and for its
// height; a longer text takes the largest height and scrolls.
constexpr int kAlertMeasuredWidthChars = 262144;
constexpr int kAlertMeasuredChars = 16384;
// The longest line the alert's view holds in one piece.
constexpr int kAlertViewLineChars = 2048;

QLineEdit* field(QWidget* parent, TextControl control, bool editable = true) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(control_name(control)));
  // Read-only rather than disabled, so the value can still be selected and copied.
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
  // The stretch takes all spare width on the left; the buttons then follow from left to right in
  // the order of the list.
  row->addStretch(1);
  for (QPushButton* b : buttons) row->addWidget(b);
  return row;
}

// The text as the alert's view holds it. The view lays out a whole line
// whenever it shows a part of it, so a line longer than kAlertViewLineChars
// (which no one reads as a line: it wraps) is held in pieces of about that
// length, each cut after a blank where there is one near the end. Shorter
// lines stay as they are.
QString alert_view_text(const QString& text) {
  QString out;
  qsizetype start = 0;
  const qsizetype n = text.size();
  // start may equal n: a text that ends in a newline gets one more pass for its empty last line,
  // and an empty text gets its single pass. For "a\n", n is 2 and the passes begin at 0 and 2.
  while (start <= n) {
    qsizetype end = text.indexOf(QLatin1Char('\n'), start);
    if (end < 0) end = n;
    qsizetype from = start;
    // A line of exactly 2048 characters stays whole. One of 5000 without blanks becomes pieces of
    // 2048, 2048 and 904, the last appended after this loop.
    while (end - from > kAlertViewLineChars) {
      qsizetype cut = from + kAlertViewLineChars;
      // Searches backwards, and only in the second half of the piece, so an early blank cannot
      // make a tiny piece. A blank at offset 2000 cuts at 2001 and stays at the end of its piece;
      // with no blank found, the cut stays at 2048.
      for (qsizetype at = cut - 1; at > from + kAlertViewLineChars / 2; --at) {
        if (text[at] == QLatin1Char(' ')) {
          cut = at + 1;
          break;
        }
      }
      if (text[cut - 1].isHighSurrogate()) --cut;  // never between the halves of a character
      out += QStringView(text).mid(from, cut - from);
      // This newline is not in the source text, so text copied from the view has a break here too.
      out += QLatin1Char('\n');
      from = cut;
    }
    out += QStringView(text).mid(from, end - from);
    // Only a newline that was found is copied; the last line ends at n without one.
    if (end < n) out += QLatin1Char('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace

// Without a parent, no Qt object deletes the window: its creator owns it. Closing only hides it,
// as delete-on-close is not set here, so it can be shown again.
AppWindowBase::AppWindowBase(const char* objectName) : QWidget(nullptr, Qt::Dialog) {
  setObjectName(QLatin1String(objectName));
}

void AppWindowBase::closeEvent(QCloseEvent* event) {
  // Runs before the window disappears, for the title bar's close button, Escape and close() alike.
  // The callback may be unset.
  if (onClose) onClose();
  event->accept();
}

void AppWindowBase::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // A plain QWidget, unlike a QDialog, does not react to Escape by itself. Going through close()
    // makes closeEvent run, and with it onClose.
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
  // Lets the user select and copy the version with the mouse.
  firmwareVersion->setTextInteractionFlags(Qt::TextSelectableByMouse);
  uninstall = button(this, action_name(AppAction::Uninstall), QStringLiteral("Uninstall..."));
  closeButton = button(this, "closeAbout", QStringLiteral("Close"));
  closeButton->setDefault(true);
  // Only this button is connected here; Uninstall gets its object name but no handler in this
  // constructor.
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

// Builds and arranges the widgets only: no signal is connected, and the table and the network list
// start empty.
ProfileConfigurationWindow::ProfileConfigurationWindow()
    : AppWindowBase(window_name(AppWindow::ProfileConfiguration)) {
  setWindowTitle(QStringLiteral("pellux Profiles"));
  header = new QLabel(this);
  header->setObjectName(QLatin1String(control_name(TextControl::HeaderMessage)));
  header->setWordWrap(true);

  table = new QTableWidget(0, 1, this);
  table->setObjectName(QStringLiteral("myTableView"));
  table->horizontalHeader()->hide();
  // The single column fills the table's width; with both headers hidden and no grid the table
  // looks like a plain list.
  table->horizontalHeader()->setStretchLastSection(true);
  table->verticalHeader()->hide();
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  // Names cannot be typed over in the table itself.
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setShowGrid(false);
  table->setMinimumWidth(180);

  add = button(this, "addProfile", QStringLiteral("+"));
  add->setToolTip(QStringLiteral("New profile"));
  remove = button(this, "removeProfile", QStringLiteral("\u2212"));
  remove->setToolTip(QStringLiteral("Delete the selected profile"));
  // Makes the two buttons about square whatever the font: a hinted height of 24 gives a width of
  // 30.
  for (QPushButton* b : {add, remove}) b->setFixedWidth(b->sizeHint().height() + 6);
  actions = new QToolButton(this);
  actions->setObjectName(QStringLiteral("modifyProfile"));
  actions->setText(QStringLiteral("\u2699"));
  actions->setToolTip(QStringLiteral("Profile actions"));
  // A press opens the button's menu at once; no menu is attached here.
  actions->setPopupMode(QToolButton::InstantPopup);

  orvexAddress = field(this, TextControl::OrvexAddress);
  orvexPort = field(this, TextControl::OrvexPort);
  invitationCode = field(this, TextControl::InvitationCode);
  interfaces = new QComboBox(this);
  interfaces->setObjectName(QLatin1String(choice_name(ChoiceControl::NetworkInterfaces)));
  // This field and the two below only display values, hence the false; the three address and
  // invitation fields above can be edited.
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
  // A row with a single widget spans both columns, so the line separates the editable rows from
  // the read-only ones.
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
  // Of the spare width, the list side and the form share 2 to 3.
  middle->addLayout(left, 2);
  middle->addSpacing(12);
  middle->addLayout(form, 3);

  auto* all = new QVBoxLayout(this);
  all->addWidget(header);
  // Only this row has a stretch, so a taller window gives its extra height to the list and the
  // form.
  all->addLayout(middle, 1);
  all->addLayout(button_row({save}));
  resize(620, 330);
}

SignInWindow::SignInWindow() : AppWindowBase(window_name(AppWindow::SignIn)) {
  setWindowTitle(QStringLiteral("User Authentication"));
  userName = field(this, TextControl::SignInUserName);
  password = field(this, TextControl::SignInPassword);
  // Hides the characters on screen only; text() still returns what was typed, which the sign-in
  // needs for sealing.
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
  // No levels are added here, so the box stays empty until it is filled from outside this
  // constructor.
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

AlertBox::AlertBox(const QString& title, const QString& messageText, const QString& informative,
                   const QStringList& buttonTitles, int defaultButton)
    : QDialog(nullptr) {
  setObjectName(QStringLiteral("alert"));
  setWindowTitle(title);
  auto* lamp = new QLabel(this);
  lamp->setPixmap(status_icon(QStringLiteral("hipColor")).pixmap(48, 48));

  message = new QLabel(messageText, this);
  message->setObjectName(QStringLiteral("alertMessage"));
  // Without this the label guesses the format, and a message that contains tags could be shown as
  // markup instead of as written.
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  // A hidden label takes no room in the layout, so an alert without a message starts directly with
  // its text.
  message->setVisible(!messageText.isEmpty());

  // A read-only text view, drawn like a label: it lays out only what is
  // shown, where a label lays out the whole text (again and again).
  text = new QPlainTextEdit(this);
  text->setObjectName(QStringLiteral("alertText"));
  text->setReadOnly(true);
  text->setFrameShape(QFrame::NoFrame);
  text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Breaks inside a word when the word alone is wider than the view; with the horizontal scroll
  // bar off, its end could not be reached otherwise.
  text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Keeps the text out of the Tab order, so the keyboard moves among the buttons, while a click
  // still allows selecting and copying.
  text->setFocusPolicy(Qt::ClickFocus);
  text->document()->setDocumentMargin(0);  // in line with the message above it
  QPalette look = text->palette();
  // The view's background takes the window's colour, which makes it look like a label.
  look.setColor(QPalette::Base, look.color(QPalette::Window));
  text->setPalette(look);

  auto* box = new QDialogButtonBox(this);
  for (int i = 0; i < buttonTitles.size(); ++i) {
    QPushButton* b = box->addButton(buttonTitles[i], i == 0 ? QDialogButtonBox::AcceptRole : QDialogButtonBox::RejectRole);
    // Each handler holds its own copy of i. All of them call accept(), so the dialog's result does
    // not tell the buttons apart; m_clicked does. Dismissing the dialog without a button leaves
    // m_clicked as it was.
    connect(b, &QPushButton::clicked, this, [this, i] {
      m_clicked = i;
      accept();
    });
    buttons.push_back(b);
  }
  // An index outside the list, such as -1, sets no default or focus here and leaves both to Qt.
  if (defaultButton >= 0 && defaultButton < static_cast<int>(buttons.size())) {
    buttons[static_cast<size_t>(defaultButton)]->setDefault(true);
    buttons[static_cast<size_t>(defaultButton)]->setFocus(Qt::OtherFocusReason);
  }

  auto* words = new QVBoxLayout;
  words->addWidget(message);
  words->addWidget(text, 1);
  auto* top = new QHBoxLayout;
  top->addWidget(lamp, 0, Qt::AlignTop);
  top->addSpacing(12);
  top->addLayout(words, 1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top, 1);
  all->addWidget(box);
  // The dialog always takes its size hint and cannot be resized by the user, so the fixed size
  // that fitText gives the text view decides how large the alert is.
  all->setSizeConstraint(QLayout::SetFixedSize);
  // Sized first: the view lays out what it shows once, at its final width.
  fitText(informative);
  text->setPlainText(alert_view_text(informative));
}

void AlertBox::fitText(const QString& informative) {
  // Prefers the screen under the mouse pointer, then the primary one. Both may be null, and then
  // an area of 800 by 600 is assumed.
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 800, 600);
  const QFontMetrics metrics(text->font());
  // On a screen 1920 wide, half is 960 and the limit of 560 applies; at 800 wide, half is 400 and
  // that applies. The floor of 20 average characters matters only on very narrow areas.
  const int maxWidth = std::max(metrics.averageCharWidth() * 20,
                                std::min(kAlertTextMaxWidth, static_cast<int>(area.width() * kAlertScreenShare)));
  const int maxHeight = std::max(metrics.lineSpacing() * 3, static_cast<int>(area.height() * kAlertScreenShare));

  // The widest line (measured as far as it can matter), then the height of
  // the text wrapped to that width; a long text takes the largest size.
  const QStringView all(informative);
  const qsizetype measured = std::min<qsizetype>(all.size(), kAlertMeasuredWidthChars);
  int width = 0;
  // Stops as soon as one line reaches maxWidth, since further lines cannot change the result. An
  // empty text still makes one pass and measures 0.
  for (qsizetype from = 0; from <= measured && width < maxWidth;) {
    qsizetype end = all.indexOf(QLatin1Char('\n'), from);
    // The last line measured is cut off at the measuring limit.
    if (end < 0 || end > measured) end = measured;
    // A line of maxWidth characters is at least as wide as the text may be.
    const qsizetype length = std::min<qsizetype>(end - from, maxWidth);
    width = std::max(width, metrics.horizontalAdvance(all.mid(from, length).toString()));
    from = end + 1;
  }
  // At least 1, so that an empty text does not give the wrapping below a rectangle without width.
  width = std::min(std::max(width, 1), maxWidth);
  int height = maxHeight;
  // A text of 20000 characters skips the costly wrapping and keeps maxHeight, which turns the
  // scroll bar on below.
  if (informative.size() <= kAlertMeasuredChars) {
    // The rectangle is 1048576 pixels high, in effect unlimited, so only the width constrains the
    // wrapping. The flags break inside words too, much as the view does.
    const QRect need = metrics.boundingRect(QRect(0, 0, width, 1 << 20),
                                            Qt::TextWordWrap | Qt::TextWrapAnywhere, informative);
    // An empty text still gets the height of one line.
    height = std::min(maxHeight, std::max(need.height(), metrics.lineSpacing()));
  }
  // The constructor sets this margin to 0 before calling here; reading it keeps the sum right if
  // that value changes.
  const int margins = 2 * static_cast<int>(text->document()->documentMargin());
  int scrollBar = 0;
  // Reaching the maximum exactly also counts as too long. The bar's width is added to the view
  // below, so it takes nothing from the width the text was measured for.
  if (height >= maxHeight) {
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scrollBar = text->verticalScrollBar()->sizeHint().width();
  } else {
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  // One more character and one more line than measured: the view's own
  // layout rounds its widths and may break a line elsewhere.
  const int slack = height < maxHeight ? metrics.lineSpacing() : 0;
  text->setFixedSize(width + margins + scrollBar + metrics.averageCharWidth(), height + margins + slack);
}
