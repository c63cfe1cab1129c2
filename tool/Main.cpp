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
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <new>

#include "core/Database.h"
#include "core/Dbdir.h"
#include "core/Dbpath.h"
#include "base/Dbstatus.h"
#include "base/Version.h"
#include "core/Dbtypes.h"
#include "rebuild/Rebuild.h"
#include "platform/Platform.h"

namespace zt {

namespace {

constexpr int kClientWidth = 431;
constexpr int kClientHeight = 153;
constexpr int kEditHeight = 21;  // combo boxes, check boxes, text boxes
constexpr int kFontPixels = 11;  // Tahoma 8 point
constexpr int kTimerMs = 1000;
const QColor kSkyBlue(166, 202, 240);

constexpr char kCloseCaption[] = "&Close";
constexpr char kCancelCaption[] = "&Cancel";
constexpr char kComplete[] = "Tovrin complete";
constexpr char kAborted[] = "Tovrin aborted";
constexpr char kDatabaseError[] = "Database Error";
constexpr char kApplicationsKey[] = "Software\\Morlake";

constexpr uint64_t kFileTimeUnitsPerSecond = 10'000'000;

// Folder and database name joined into a database path.
QString JoinPath(const QString& folder, const QString& name) {
  return folder + "/" + name;
}

QString ApplicationPathsKey(const QString& application) {
  return QString(kApplicationsKey) + "\\" + application + "\\Paths";
}

// Inserts an item; a sorted list keeps its items in case-blind text order,
// a new item after the ones it equals.
void AddItem(QComboBox* box, const QString& text, const QVariant& data,
             bool sorted) {
  int at = box->count();
  if (sorted) {
    int low = 0;
    int high = box->count();
    while (low < high) {
      int mid = (low + high) / 2;
      if (QString::compare(box->itemText(mid), text, Qt::CaseInsensitive) <= 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    at = low;
  }
  box->insertItem(at, text, data);
}

// The label of an unnamed key: its kind and its ordinal among the keys of
// that kind.
QString UnnamedKeyLabel(uint32_t kind, int ordinal) {
  const char* prefix = "Key ";
  if (kind == KIND_TREE) prefix = "Tree ";
  if (kind == KIND_HASH) prefix = "Hash ";
  if (kind == KIND_LIST) prefix = "List ";
  return QString(prefix) + QString::number(ordinal);
}

template <typename Control>
Control* Place(Control* control, const char* name, int left, int top,
               int width, int height) {
  control->setObjectName(name);
  control->setGeometry(left, top, width, height);
  return control;
}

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
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawLine(0, 0, width() - 1, 0);
  painter.setPen(palette().color(QPalette::Light));
  painter.drawLine(0, 1, width() - 1, 1);
}

int ProgressPercent(uint32_t position, uint32_t max) {
  if (max == 0) return 0;
  uint64_t shown = std::min(position, max);
  return static_cast<int>(shown * 100 / max);
}

void TProgressGate::Reset(uint32_t max) {
  max_ = max;
  shown_percent_ = -1;
}

bool TProgressGate::Pass(uint32_t position, Clock::time_point now) {
  int percent = ProgressPercent(position, max_);
  bool moved = shown_percent_ < 0 || percent != shown_percent_;
  bool due = position != shown_position_ && now - shown_at_ >= kInterval;
  if (!moved && !due) return false;
  shown_percent_ = percent;
  shown_position_ = position;
  shown_at_ = now;
  return true;
}

QString ElapsedText(int32_t seconds) {
  int32_t hours = seconds / 3600;
  int32_t minutes = (seconds - hours * 3600) / 60;
  int32_t rest = seconds - hours * 3600 - minutes * 60;
  return QString::asprintf("%02d:%02d:%02d", hours, minutes, rest);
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
  font.setPixelSize(kFontPixels);
  setFont(font);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);

  CreateControls();
  SetTabOrder();
  ConnectHandlers();
  FormCreate();
}

TTovrinMainForm::~TTovrinMainForm() {
  if (FThread) StopJob();
  FormDestroy();
}

void TTovrinMainForm::CreateControls() {
  pDatabases = Place(FixedList(new QComboBox(this)), "pDatabases", 66, 38, 155, kEditHeight);
  pDatabases->setEnabled(false);
  pCancel = Place(new QPushButton(kCloseCaption, this), "pCancel", 351, 126, 75, 20);
  pCancel->setAutoDefault(false);
  pTovrin = Place(new QPushButton("&Tovrin", this), "pTovrin", 270, 126, 75, 20);
  pTovrin->setAutoDefault(false);
  pTovrin->setEnabled(false);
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
  pTimerClock->setInterval(kTimerMs);
}

void TTovrinMainForm::SetTabOrder() {
  QWidget* order[] = {pApplication, pDatabases, pProgressBar, pStatus, pTimer,
                      pAllDatabases, pKeys, pAllKeys, pTovrin, pCancel};
  for (size_t i = 1; i < std::size(order); ++i) {
    setTabOrder(order[i - 1], order[i]);
  }
}

void TTovrinMainForm::ConnectHandlers() {
  connect(pApplication, &QComboBox::currentIndexChanged, this,
          &TTovrinMainForm::pApplicationPropertiesChange);
  connect(pDatabases, &QComboBox::currentIndexChanged, this,
          &TTovrinMainForm::pDatabasesPropertiesChange);
  connect(pKeys, &QComboBox::currentIndexChanged, this,
          &TTovrinMainForm::pKeysPropertiesChange);
  connect(pAllDatabases, &QCheckBox::clicked, this,
          &TTovrinMainForm::pAllDatabasesClick);
  connect(pAllKeys, &QCheckBox::clicked, this, &TTovrinMainForm::pAllKeysClick);
  connect(pTovrin, &QPushButton::clicked, this, &TTovrinMainForm::pTovrinClick);
  connect(pCancel, &QPushButton::clicked, this, &TTovrinMainForm::pCancelClick);
  connect(pTimerClock, &QTimer::timeout, this,
          &TTovrinMainForm::pTimerClockTimer);
  // Esc is the cancel button's key, wherever the focus is.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &TTovrinMainForm::EscapePressed);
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
  QMessageBox box(icon, caption, text, QMessageBox::Ok, this);
  box.exec();
}

// ---- Discovery -------------------------------------------------------------

void TTovrinMainForm::ListApplications() {
  platform::Env* env = platform::CurrentEnv();
  QSignalBlocker quiet(pApplication);
  for (const std::string& name :
       env->RegistrySubkeys(platform::Hive::kLocalMachine, kApplicationsKey)) {
    std::string server;
    std::string paths = ApplicationPathsKey(QString::fromStdString(name)).toStdString();
    if (env->ReadRegistryValue(platform::Hive::kLocalMachine, paths, DATA_FOLDER_VALUE,
                               &server)) {
      AddItem(pApplication, QString::fromStdString(name), QVariant(), false);
    }
  }
  pApplication->setCurrentIndex(-1);
}

QString TTovrinMainForm::GetDataFolder(const QString& application) {
  std::string server;
  if (!platform::CurrentEnv()->ReadRegistryValue(
          platform::Hive::kLocalMachine,
          ApplicationPathsKey(application).toStdString(), DATA_FOLDER_VALUE, &server)) {
    return QString();
  }
  QString folder = QString::fromStdString(server);
  // Either separator: both mean the same to the engine.
  if (folder.endsWith('\\') || folder.endsWith('/')) folder.chop(1);
  return folder;
}

void TTovrinMainForm::FillDatabases(const QString& folder) {
  bool found = false;
  // The file search reads local and network folders only; a server's
  // address is a folder it cannot read.
  const bool searchable = !IsRemoteAddress(folder.toStdString());
  if (searchable) {
    QSignalBlocker quiet(pDatabases);
    pDatabases->clear();
    TztdbDir dir;
    std::string pattern = JoinPath(folder, "*.zt").toStdString();
    for (int32_t more = dir.FindFirst(pattern); more == 1; more = dir.FindNext()) {
      if (dir.Attributes & platform::kAttrDirectory) continue;
      size_t dot = dir.FileName.find('.');
      if (dot == std::string::npos || dot == 0) continue;
      QString name = QString::fromStdString(dir.FileName.substr(0, dot));
      // ORDERS.zt and ORDERS.V2.zt both stand for ORDERS: list it once.
      if (pDatabases->findText(name, Qt::MatchFixedString) >= 0) continue;
      if (DatabaseHasKeys(folder, name)) {
        AddItem(pDatabases, name, QVariant(), true);
        found = true;
      }
    }
    dir.FindEnd();
    pDatabases->setCurrentIndex(-1);
  } else {
    QSignalBlocker quiet(pDatabases);
    pDatabases->clear();
  }
  SetSelectionEnabled(found);
  FDataFolder = found ? folder : QString();
}

bool TTovrinMainForm::DatabaseHasKeys(const QString& folder,
                                      const QString& name) {
  std::unique_ptr<TztDatabase> database(new (std::nothrow) TztDatabase);
  if (!database) return false;
  if (database->OpenCatalogue(JoinPath(folder, name).toStdString()) != DB_OK) {
    return false;
  }
  for (int32_t i = 0;; ++i) {
    int32_t kind = 0;
    if (database->GetField(i, nullptr, nullptr, &kind, nullptr) != DB_OK) {
      return false;
    }
    if (KeyKind(static_cast<uint32_t>(kind)) != KIND_NONE) return true;
  }
}

void TTovrinMainForm::FillKeys(const QString& name) {
  FDatabase.reset();
  if (FDataFolder.isEmpty()) return;
  FDatabase.reset(new (std::nothrow) TztDatabase);
  if (!FDatabase) return;
  if (FDatabase->OpenCatalogue(JoinPath(FDataFolder, name).toStdString()) !=
      DB_OK) {
    ShowMessageBox("Can not open database " + name, "Tovrin Error",
                   QMessageBox::Information);
    return;
  }
  QSignalBlocker quiet(pKeys);
  pKeys->clear();
  int counters[KIND_MASK + 1] = {};
  int32_t kind = 0;
  for (int32_t i = 0;
       FDatabase->GetField(i, nullptr, nullptr, &kind, nullptr) == DB_OK; ++i) {
    uint32_t keyKind = KeyKind(static_cast<uint32_t>(kind));
    if (keyKind == KIND_NONE) continue;
    ++counters[keyKind];
    std::string fieldName;
    FDatabase->GetFieldName(i, &fieldName);
    QString label = fieldName.empty() ? UnnamedKeyLabel(keyKind, counters[keyKind])
                                      : QString::fromStdString(fieldName);
    AddItem(pKeys, label, QVariant(i), true);
  }
  pKeys->setCurrentIndex(-1);
}

void TTovrinMainForm::SetSelectionEnabled(bool enabled) {
  QWidget* controls[] = {pDatabaseLabel, pDatabases, pAllDatabases, pKeyLabel,
                         pKeys,          pAllKeys,   pTimerLabel,   pTimer,
                         pStatusLabel,   pStatus};
  for (QWidget* control : controls) control->setEnabled(enabled);
}

// ---- Event handlers --------------------------------------------------------

void TTovrinMainForm::FormCreate() { ListApplications(); }

void TTovrinMainForm::FormDestroy() { FDatabase.reset(); }

void TTovrinMainForm::FormCloseQuery(bool& canClose) {
  canClose = FThread == nullptr;
}

void TTovrinMainForm::closeEvent(QCloseEvent* event) {
  bool canClose = true;
  FormCloseQuery(canClose);
  if (canClose) {
    event->accept();
  } else {
    event->ignore();
  }
}

bool TTovrinMainForm::event(QEvent* event) {
  if (event->type() == TJobDoneEvent::kType) {
    OnJobDone(static_cast<TJobDoneEvent*>(event)->Job);
    return true;
  }
  return QWidget::event(event);
}

void TTovrinMainForm::pApplicationPropertiesChange() {
  QString folder = GetDataFolder(pApplication->currentText());
  if (!folder.isEmpty()) {
    FillDatabases(folder);
  } else {
    SetSelectionEnabled(false);
  }
}

void TTovrinMainForm::pDatabasesPropertiesChange() {
  {
    QSignalBlocker quiet(pKeys);
    pKeys->clear();
  }
  if (pDatabases->currentIndex() >= 0) FillKeys(pDatabases->currentText());
  pTovrin->setEnabled(pAllKeys->isChecked());
}

void TTovrinMainForm::pKeysPropertiesChange() {
  if (pDatabases->currentIndex() >= 0 && !FThread) pTovrin->setEnabled(true);
}

void TTovrinMainForm::pAllDatabasesClick() {
  if (pAllDatabases->isChecked()) {
    pTovrin->setEnabled(pKeys->currentIndex() >= 0 || pAllKeys->isChecked());
  } else if (pDatabases->currentIndex() < 0) {
    pTovrin->setEnabled(false);
  }
}

void TTovrinMainForm::pAllKeysClick() {
  if (pAllKeys->isChecked()) {
    pTovrin->setEnabled(pDatabases->currentIndex() >= 0 ||
                        pAllDatabases->isChecked());
  } else if (pKeys->currentIndex() < 0) {
    pTovrin->setEnabled(false);
  }
}

void TTovrinMainForm::pTovrinClick() {
  if (FThread) return;
  pTovrin->setEnabled(false);
  pDatabases->setEnabled(false);
  pKeys->setEnabled(false);
  pApplication->setEnabled(false);
  pCancel->setText(kCancelCaption);
  FStartTime = NowSeconds();
  pTimerClock->start();
  // The job's first blocking call waits until this handler has returned.
  FThread = std::make_unique<TTovrinThread>(this, ++FJobSerial);
}

void TTovrinMainForm::pCancelClick() {
  if (!FThread) {
    close();
    return;
  }
  StopJob();
  pCancel->setText(kCloseCaption);
  pTovrin->setEnabled(true);
  pDatabases->setEnabled(true);
  pKeys->setEnabled(true);
  pTimerClock->stop();
}

void TTovrinMainForm::StopJob() {
  FThread->requestInterruption();
  if (FDatabase) AbortRebuild(FDatabase.get());
  // A plain wait would deadlock on a worker blocked in a call onto this
  // thread: serve such calls until the job has ended. User input waits.
  FStopping = true;
  while (!FThread->Ended()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                    QEventLoop::ExcludeUserInputEvents);
  }
  FStopping = false;
  FThread.reset();
}

void TTovrinMainForm::pTimerClockTimer() {
  int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(NowSeconds()) -
                                         static_cast<uint32_t>(FStartTime));
  QString text = ElapsedText(elapsed);
  if (pTimer->text() != text) pTimer->setText(text);
}

void TTovrinMainForm::OnJobDone(uint64_t job) {
  // An end that StopJob is waiting for, or one of a job already freed, is
  // not ours to handle.
  if (!FThread || FStopping || job != FJobSerial) return;
  FThread.reset();
}

int32_t TTovrinMainForm::NowSeconds() {
  uint64_t seconds = platform::CurrentEnv()->NowFileTime() / kFileTimeUnitsPerSecond;
  return static_cast<int32_t>(static_cast<uint32_t>(seconds));
}

void TTovrinMainForm::SetProgressMax(uint32_t max) {
  FBarMax = max;
  FBarShift = 0;
  while ((max >> FBarShift) > static_cast<uint32_t>(INT_MAX)) ++FBarShift;
  int top = static_cast<int>(max >> FBarShift);
  // An empty scale shows an empty bar rather than a busy indicator.
  pProgressBar->setRange(0, std::max(top, 1));
}

void TTovrinMainForm::PostPosition(uint32_t position) {
  FPostedPosition.store(position);
  if (FPositionPosted.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        FPositionPosted.store(false);
        SetProgressPosition(FPostedPosition.load());
      },
      Qt::QueuedConnection);
}

void TTovrinMainForm::SetProgressPosition(uint32_t position) {
  position = std::min(position, FBarMax);
  pProgressBar->setValue(static_cast<int>(position >> FBarShift));
}

// ---- Job -------------------------------------------------------------------

TTovrinThread::TTovrinThread(TTovrinMainForm* form, uint64_t job)
    : FForm(form), FJob(job) {
  start();
}

TTovrinThread::~TTovrinThread() { wait(); }

void TTovrinThread::run() {
  Execute();
  FEnded = true;
  // Wakes a window that waits for the end (StopJob).
  QMetaObject::invokeMethod(FForm, [] {}, Qt::QueuedConnection);
}

template <typename Step>
void TTovrinThread::Synchronize(Step step) {
  QMetaObject::invokeMethod(FForm, std::move(step),
                            Qt::BlockingQueuedConnection);
}

RebuildOptions ReadTovrinSettings() {
  RebuildOptions options;
  std::string text;
  uint64_t bytes = 0;
  if (platform::CurrentEnv()->ReadRegistryValue(platform::Hive::kCurrentUser,
                                                TOVRIN_SETTINGS_KEY, TOVRIN_MEMORY_VALUE,
                                                &text) &&
      ParseMemorySize(text, &bytes) && bytes >= TOVRIN_LEAST_MEMORY) {
    options.memoryBudget = bytes;
  }
  return options;
}

void TTovrinThread::Execute() {
  FOptions = ReadTovrinSettings();
  int32_t first = 0;
  int32_t last = -1;
  int32_t selectedKey = -1;
  Synchronize([&] {
    if (FForm->pAllDatabases->isChecked()) {
      last = FForm->pDatabases->count() - 1;
    } else if (FForm->pDatabases->currentIndex() >= 0) {
      first = last = FForm->pDatabases->currentIndex();
    }
    selectedKey = FForm->pKeys->currentIndex();
  });
  bool ok = true;
  for (FDatabaseIndex = first;
       FDatabaseIndex <= last && ok && !isInterruptionRequested();
       ++FDatabaseIndex) {
    ok = RebuildDatabase(selectedKey);
  }
  if (!isInterruptionRequested()) Synchronize([this] { SyncFinished(); });
}

bool TTovrinThread::RebuildDatabase(int32_t selectedKey) {
  TztDatabase* database = nullptr;
  std::string path;
  bool allKeys = false;
  int32_t keyField = -1;
  bool catalogueRead = false;
  Synchronize([&] {
    FForm->FDatabaseName = FForm->pDatabases->itemText(FDatabaseIndex);
    FForm->FillKeys(FForm->FDatabaseName);
    if (FForm->FDatabase) {
      SyncSelectDatabase();
      // The change handler may have replaced the database object.
      database = FForm->FDatabase.get();
    }
    if (!database) {
      FForm->ShowMessageBox("Can not open database", kDatabaseError,
                            QMessageBox::Critical);
      return;
    }
    path = DatabasePath();
    allKeys = FForm->pAllKeys->isChecked();
    catalogueRead = database->FieldCount > 0;
    // The key at the same list position in every database; none when this
    // database has fewer keys.
    if (selectedKey >= 0 && selectedKey < FForm->pKeys->count()) {
      keyField = FForm->pKeys->itemData(selectedKey).toInt();
    } else if (selectedKey >= 0 && !catalogueRead) {
      // A catalogue that cannot be read has no keys to list; the chosen
      // key still fails (-28) like any key, rather than being passed over.
      keyField = selectedKey;
    }
  });
  if (!database) return false;

  int32_t first = 0;
  int32_t last = -1;
  if (allKeys) {
    while (database->GetField(last + 1, nullptr, nullptr, nullptr, nullptr) ==
           DB_OK) {
      ++last;
    }
  } else if (keyField >= 0) {
    first = last = keyField;
  }
  // The rebuild opens the database itself.
  database->Close();
  InstallCallbacks(database);
  bool ok = true;
  for (int32_t k = first; k <= last && ok && !isInterruptionRequested(); ++k) {
    ok = RebuildField(database, path, k);
  }
  RemoveCallbacks(database);
  if (ok && !isInterruptionRequested()) {
    Synchronize([&] {
      FForm->FillKeys(FForm->FDatabaseName);
      database = FForm->FDatabase.get();
    });
    if (database) {
      database->Close();
      InstallCallbacks(database);
      RebuildDeleteList(database, path, FOptions);
      RemoveCallbacks(database);
    }
  }
  return ok;
}

bool TTovrinThread::RebuildField(TztDatabase* database, const std::string& path,
                                 int32_t field) {
  int32_t kind = 0;
  std::string name;
  const bool known = database->GetField(field, nullptr, nullptr, &kind, nullptr) == DB_OK;
  database->GetFieldName(field, &name);
  // A field outside the catalogue goes to the rebuild, which refuses it.
  if (known && KeyKind(static_cast<uint32_t>(kind)) == KIND_NONE) return true;
  int32_t listOptions = 0;
  int32_t listOrderField = 0;
  if (static_cast<uint32_t>(kind) == KIND_LIST) {
    database->GetListInfo(field, nullptr, &listOptions, &listOrderField);
  }
  Synchronize([&] {
    FForm->FKeyName = QString::fromStdString(name);
    SyncShowKey();
  });
  int32_t r = RebuildKey(database, path, field, listOptions, listOrderField, FOptions);
  // The open before the rebuild may have undone an earlier rebuild that was
  // killed; the user should know their key was put back.
  if (!database->RecoveryNote.empty()) {
    const QString note = QString::fromStdString(database->RecoveryNote);
    Synchronize([&] {
      FForm->ShowMessageBox(note, "Tovrin Error", QMessageBox::Information);
    });
  }
  if (r == DB_ABORTED) {
    FStatusText = kAborted;
    Synchronize([this] { SyncStatus(); });
    return true;
  }
  if (r != DB_OK) {
    Synchronize([&] {
      QString text = QString::asprintf(
          "Can not tovrin database %s field %d (%s)\n%d %s",
          FForm->FDatabaseName.toUtf8().constData(), field,
          FForm->FKeyName.toUtf8().constData(), r, StatusMessage(r).c_str());
      FForm->ShowMessageBox(text, kDatabaseError, QMessageBox::Critical);
    });
    return false;
  }
  return true;
}

void TTovrinThread::InstallCallbacks(TztDatabase* database) {
  FWorking = database;
  database->OnRebuildRange = [this](uint32_t value) { DoRange(value); };
  database->OnRebuildPosition = [this](uint32_t value) { DoPosition(value); };
  database->OnRebuildStage = [this](std::string text) {
    DoStage(std::move(text));
  };
}

// The object may outlive the job as the window's FDatabase; the callbacks
// must not outlive the thread they point to.
void TTovrinThread::RemoveCallbacks(TztDatabase* database) {
  database->OnRebuildRange = nullptr;
  database->OnRebuildPosition = nullptr;
  database->OnRebuildStage = nullptr;
  FWorking = nullptr;
}

std::string TTovrinThread::DatabasePath() {
  return JoinPath(FForm->FDataFolder, FForm->FDatabaseName).toStdString();
}

// A cancel that came before the engine set its flag would be lost; every
// report after the cancel asks again.
void TTovrinThread::StopIfCancelled() {
  if (isInterruptionRequested() && FWorking) AbortRebuild(FWorking);
}

void TTovrinThread::DoRange(uint32_t value) {
  StopIfCancelled();
  FProgressMax = value;
  FGate.Reset(value);
  Synchronize([this] { SyncRange(); });
}

void TTovrinThread::DoPosition(uint32_t value) {
  StopIfCancelled();
  if (FGate.Pass(value, TProgressGate::Clock::now())) FForm->PostPosition(value);
}

void TTovrinThread::DoStage(std::string text) {
  StopIfCancelled();
  FStatusText = QString::fromStdString(text);
  Synchronize([this] { SyncStatus(); });
}

void TTovrinThread::SyncSelectDatabase() {
  FForm->pDatabases->setCurrentIndex(FDatabaseIndex);
}

void TTovrinThread::SyncShowKey() {
  FForm->pKeys->setCurrentIndex(
      FForm->pKeys->findText(FForm->FKeyName, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

void TTovrinThread::SyncRange() { FForm->SetProgressMax(FProgressMax); }


void TTovrinThread::SyncStatus() { FForm->pStatus->setText(FStatusText); }

void TTovrinThread::SyncFinished() {
  FForm->pStatus->setText(kComplete);
  FForm->pCancel->setText(kCloseCaption);
  FForm->pTovrin->setEnabled(true);
  FForm->pDatabases->setEnabled(true);
  FForm->pKeys->setEnabled(true);
  FForm->pTimerClock->stop();
  QCoreApplication::postEvent(FForm, new TJobDoneEvent(FJob));
}

}  // namespace zt
