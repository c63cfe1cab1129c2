/*
 * Shows the rebuild tool's form with Qt widgets and carries traffic both ways. Widget signals,
 * keys and close requests become calls of handlers inherited from TTovrinForm; in return that form
 * names a control by its TControl value, and the overrides here find the widget and read or change
 * it. A running job joins from its own thread by queued calls and a posted event, so its steps run
 * on the window's thread. Construction has a fixed order: font, controls, tab order, connections,
 * then the form's own start.
 */
#include "Main.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QKeyEvent>
#include <QSignalBlocker>
#include <QTimer>

#include "base/Version.h"

namespace zt {

namespace {

constexpr int kClientWidth = 431;
constexpr int kClientHeight = 153;
constexpr int kEditHeight = 21;  // combo boxes, check boxes, text boxes
// 8 point at 96 DPI is 8 * 96 / 72 = 10.67 pixels, rounded to 11.
constexpr int kFontPixels = 11;  // Tahoma 8 point
const QColor kSkyBlue(166, 202, 240);

QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

template <typename Control>
Control* Place(Control* control, const char* name, int left, int top,
               int width, int height) {
  control->setObjectName(name);
  control->setGeometry(left, top, width, height);
  return control;
}

// The label takes its size from its text and font, so the window font must be set before labels
// are made; the constructor does so.
QLabel* PlaceLabel(QLabel* label, const char* name, int left, int top) {
  label->setObjectName(name);
  label->adjustSize();
  label->move(left, top);
  return label;
}

QComboBox* FixedList(QComboBox* box) {
  box->setEditable(false);
  box->setInsertPolicy(QComboBox::NoInsert);
  return box;
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------

void TBevel::paintEvent(QPaintEvent*) {
  // Only the top two pixel rows are painted, dark above light; the rest of the widget's height
  // stays empty.
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawLine(0, 0, width() - 1, 0);
  painter.setPen(palette().color(QPalette::Light));
  painter.drawLine(0, 1, width() - 1, 1);
}

void SetUpApplication(QApplication& application) {
  application.setApplicationName("Tovrin");
  application.setApplicationVersion(ZTDB_VERSION);
  // An empty display name: the platform appends a non-empty one (by
  // default the application name) to every window title.
  QGuiApplication::setApplicationDisplayName(QString(""));
}

// ---- Window ----------------------------------------------------------------

TTovrinMainForm::TTovrinMainForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("TovrinMainForm");
  setWindowTitle("Tovrin");
  // The caption is fixed; the version shows when the pointer rests on the
  // window's background.
  setToolTip(QStringLiteral("Tovrin " ZTDB_VERSION));
  setFixedSize(kClientWidth, kClientHeight);
  // Tahoma where there is one; else a sans font of about its width, else
  // the system's sans font.
  QFont font;
  font.setFamilies({"Tahoma", "DejaVu Sans Condensed", "Liberation Sans Narrow",
                    "Arial"});
  font.setStyleHint(QFont::SansSerif);
  // A size in pixels keeps the text in step with the pixel coordinates in CreateControls; a point
  // size would grow with the DPI.
  font.setPixelSize(kFontPixels);
  setFont(font);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);

  // The later steps use the widgets made by the first, and FormCreate comes last so that the form
  // finds controls and connections in place. Virtual calls from here do not reach overrides in a
  // derived class.
  CreateControls();
  SetTabOrder();
  ConnectHandlers();
  FormCreate();
}

// Shutdown has to run in this body, while the overrides the form calls are still in force; the
// child widgets are deleted later, in the QWidget destructor.
TTovrinMainForm::~TTovrinMainForm() { Shutdown(); }

void TTovrinMainForm::CreateControls() {
  pDatabases = Place(FixedList(new QComboBox(this)), "pDatabases", 66, 38, 155, kEditHeight);
  pDatabases->setEnabled(false);
  pCancel = Place(new QPushButton(kCloseCaption, this), "pCancel", 351, 126, 75, 20);
  pCancel->setAutoDefault(false);
  pTovrin = Place(new QPushButton("&Tovrin", this), "pTovrin", 270, 126, 75, 20);
  pTovrin->setAutoDefault(false);
  pTovrin->setEnabled(false);
  // The bevel runs from -7 to 439, past both edges of the 431 pixel client area, so its line
  // crosses the whole window.
  Bevel1 = Place(new TBevel(this), "Bevel1", -7, 115, 446, 6);
  pProgressBar = Place(new QProgressBar(this), "pProgressBar", 8, 126, 256, 20);
  pProgressBar->setFocusPolicy(Qt::NoFocus);
  pProgressBar->setRange(0, 100);
  pProgressBar->setValue(0);
  QPalette bar = pProgressBar->palette();
  bar.setColor(QPalette::Highlight, kSkyBlue);
  pProgressBar->setPalette(bar);
  pStatus = Place(new QLineEdit(this), "pStatus", 66, 90, 360, kEditHeight);
  pStatus->setReadOnly(true);
  pStatus->setEnabled(false);
  pStatusLabel = PlaceLabel(new QLabel("Status:", this), "pStatusLabel", 27, 91);
  pStatusLabel->setEnabled(false);
  pTimer = Place(new QLineEdit(this), "pTimer", 335, 64, 91, kEditHeight);
  pTimer->setEnabled(false);
  pTimerLabel = PlaceLabel(new QLabel("Timer:", this), "pTimerLabel", 302, 65);
  pTimerLabel->setEnabled(false);
  pAllKeys = Place(new QCheckBox("All &Keys", this), "pAllKeys", 227, 64, 69, kEditHeight);
  pAllKeys->setEnabled(false);
  pKeys = Place(FixedList(new QComboBox(this)), "pKeys", 66, 64, 155, kEditHeight);
  pKeys->setEnabled(false);
  pKeyLabel = PlaceLabel(new QLabel("Key:", this), "pKeyLabel", 41, 65);
  pKeyLabel->setEnabled(false);
  pAllDatabases = Place(new QCheckBox("All &Databases", this), "pAllDatabases", 227, 38, 121, kEditHeight);
  pAllDatabases->setEnabled(false);
  pDatabaseLabel = PlaceLabel(new QLabel("Database:", this), "pDatabaseLabel", 14, 39);
  pDatabaseLabel->setEnabled(false);
  Bevel2 = Place(new TBevel(this), "Bevel2", -27, 31, 490, 11);
  pApplication = Place(FixedList(new QComboBox(this)), "pApplication", 67, 8, 154, kEditHeight);
  cxLabel5 = PlaceLabel(new QLabel("Application:", this), "cxLabel5", 8, 8);
  pTimerClock = new QTimer(this);
  pTimerClock->setObjectName("pTimerClock");
  pTimerClock->setInterval(kTimerIntervalMs);
}

void TTovrinMainForm::SetTabOrder() {
  QWidget* order[] = {pApplication, pDatabases, pProgressBar, pStatus, pTimer,
                      pAllDatabases, pKeys, pAllKeys, pTovrin, pCancel};
  // Links each control to the one before it, so the loop starts at 1: first pApplication to
  // pDatabases, last pTovrin to pCancel. Tab passes over the progress bar, which takes no focus.
  for (size_t i = 1; i < std::size(order); ++i) {
    setTabOrder(order[i - 1], order[i]);
  }
}

void TTovrinMainForm::ConnectHandlers() {
  // currentIndexChanged also fires when code changes the index, so SetItems and SetItemIndex block
  // the list's signals; otherwise the form's own updates would come back as user choices.
  connect(pApplication, &QComboBox::currentIndexChanged, this,
          [this] { pApplicationPropertiesChange(); });
  connect(pDatabases, &QComboBox::currentIndexChanged, this,
          [this] { pDatabasesPropertiesChange(); });
  connect(pKeys, &QComboBox::currentIndexChanged, this,
          [this] { pKeysPropertiesChange(); });
  // clicked fires after the box has changed its state, and not on setChecked, so the handler can
  // read the new state.
  connect(pAllDatabases, &QCheckBox::clicked, this, [this] { pAllDatabasesClick(); });
  connect(pAllKeys, &QCheckBox::clicked, this, [this] { pAllKeysClick(); });
  connect(pTovrin, &QPushButton::clicked, this, [this] { pTovrinClick(); });
  connect(pCancel, &QPushButton::clicked, this, [this] { pCancelClick(); });
  connect(pTimerClock, &QTimer::timeout, this, [this] { pTimerClockTimer(); });
  // Esc is the cancel button's key wherever the focus is: every control
  // leaves it to the window (keyPressEvent), and an open list keeps it.
}

void TTovrinMainForm::EscapePressed() {
  // An open drop-down list takes the key for itself: it closes, and the
  // window (and with it the program) stays.
  for (QComboBox* box : {pApplication, pDatabases, pKeys}) {
    if (box->view() != nullptr && box->view()->isVisible()) {
      box->hidePopup();
      return;
    }
  }
  pCancel->click();
}

void TTovrinMainForm::ShowMessageBox(const QString& text,
                                     const QString& caption,
                                     QMessageBox::Icon icon) {
  // exec runs an event loop of its own: timer ticks and queued job calls are still handled while
  // the box is open, so the form's state may have changed on return.
  QMessageBox box(icon, caption, text, QMessageBox::Ok, this);
  box.exec();
}

void TTovrinMainForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    EscapePressed();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- Events ------------------------------------------------------------------

void TTovrinMainForm::closeEvent(QCloseEvent* event) {
  // FormCloseQuery gets the flag by reference and may clear it. CloseWindow comes through here
  // too, because close() sends this event.
  bool canClose = true;
  FormCloseQuery(canClose);
  if (canClose) {
    event->accept();
  } else {
    event->ignore();
  }
}

bool TTovrinMainForm::event(QEvent* event) {
  // The cast relies on the type number alone, so no other event class sent to this window may use
  // TJobDoneEvent::kType.
  if (event->type() == TJobDoneEvent::kType) {
    OnJobDone(static_cast<TJobDoneEvent*>(event)->Job);
    return true;
  }
  return QWidget::event(event);
}

// ---- The controls the form asks for -------------------------------------------

QWidget* TTovrinMainForm::Control(TControl control) const {
  switch (control) {
    case TControl::pDatabases: return pDatabases;
    case TControl::pCancel: return pCancel;
    case TControl::pTovrin: return pTovrin;
    case TControl::pProgressBar: return pProgressBar;
    case TControl::pStatus: return pStatus;
    case TControl::pStatusLabel: return pStatusLabel;
    case TControl::pTimer: return pTimer;
    case TControl::pTimerLabel: return pTimerLabel;
    case TControl::pAllKeys: return pAllKeys;
    case TControl::pKeys: return pKeys;
    case TControl::pKeyLabel: return pKeyLabel;
    case TControl::pAllDatabases: return pAllDatabases;
    case TControl::pDatabaseLabel: return pDatabaseLabel;
    case TControl::pApplication: return pApplication;
    case TControl::cxLabel5: return cxLabel5;
  }
  return nullptr;
}

// Gives null for a control that is not a combo box. SetItems, ItemIndex and SetItemIndex use the
// result untested, so they must be called with pApplication, pDatabases or pKeys.
QComboBox* TTovrinMainForm::List(TControl list) const {
  return qobject_cast<QComboBox*>(Control(list));
}

void TTovrinMainForm::SetEnabled(TControl control, bool enabled) {
  Control(control)->setEnabled(enabled);
}

bool TTovrinMainForm::Checked(TControl box) {
  auto* check = qobject_cast<QCheckBox*>(Control(box));
  return check != nullptr && check->isChecked();
}

// A control of another kind, such as a list or the progress bar, yields an empty string. A
// button's text includes its mnemonic mark, as in "&Tovrin".
std::string TTovrinMainForm::Text(TControl control) {
  QWidget* w = Control(control);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
  return "";
}

void TTovrinMainForm::SetText(TControl control, const std::string& text) {
  QWidget* w = Control(control);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setText(FromUtf8(text));
  if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(FromUtf8(text));
}

void TTovrinMainForm::SetItems(TControl list, const std::vector<TListItem>& items) {
  QComboBox* box = List(list);
  QSignalBlocker quiet(box);
  box->clear();
  for (const TListItem& item : items) box->addItem(FromUtf8(item.text), QVariant(item.data));
  // Adding the first item to an empty list makes it current by itself, so the selection is cleared
  // after the loop: three items leave index -1, not 0.
  box->setCurrentIndex(-1);
}

int TTovrinMainForm::ItemIndex(TControl list) { return List(list)->currentIndex(); }

void TTovrinMainForm::SetItemIndex(TControl list, int index) {
  QComboBox* box = List(list);
  QSignalBlocker quiet(box);
  box->setCurrentIndex(index);
}

void TTovrinMainForm::SetClockRunning(bool running) {
  if (running) {
    pTimerClock->start();
  } else {
    pTimerClock->stop();
  }
}

void TTovrinMainForm::SetBarRange(int max) { pProgressBar->setRange(0, max); }

void TTovrinMainForm::SetBarPosition(int position) { pProgressBar->setValue(position); }

void TTovrinMainForm::ShowBox(const std::string& text, const std::string& caption,
                              TBoxIcon icon) {
  ShowMessageBox(FromUtf8(text), FromUtf8(caption),
                 icon == TBoxIcon::kError ? QMessageBox::Critical : QMessageBox::Information);
}

void TTovrinMainForm::CloseWindow() { close(); }

// A condition that already holds returns at once. The wait has no time limit, so whatever makes
// ended true must also bring an event to this thread. Excluded input stays queued for later.
void TTovrinMainForm::ServeUntil(const std::function<bool()>& ended) {
  // User input waits; the job's calls and the wake-up at its end come in.
  while (!ended()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                    QEventLoop::ExcludeUserInputEvents);
  }
}

// The caller is held until the step has run, so capturing it by reference is enough. Called on the
// window's own thread, this would wait for itself and never return.
void TTovrinMainForm::RunOnWindow(const std::function<void()>& step) {
  QMetaObject::invokeMethod(this, [&step] { step(); }, Qt::BlockingQueuedConnection);
}

// The step is moved into the queued event and the caller goes on at once, so the step must not
// refer to the caller's locals.
void TTovrinMainForm::PostToWindow(std::function<void()> step) {
  QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

void TTovrinMainForm::PostJobDone(uint64_t job) {
  // The event queue deletes the event after delivery, so it has to be made with new; postEvent may
  // be called from any thread.
  QCoreApplication::postEvent(this, new TJobDoneEvent(job));
}

}  // namespace zt
