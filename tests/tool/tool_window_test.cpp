// The main window: its controls, tab order, enable rules, elapsed time and
// progress bar.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QSignalBlocker>
#include <QTest>
#include <QDeadlineTimer>
#include <QStringList>
#include <thread>

#include "core/Dbtypes.h"
#include "platform/Platform.h"
#include "tool_fixture.h"

namespace zt::test {
namespace {

TEST(TovrinWindow, IsAFixedDialogWithMinimiseOnly) {
  RegistryFolder registry;
  TestForm form;
  EXPECT_EQ(form.objectName(), "TovrinMainForm");
  EXPECT_EQ(form.windowTitle(), "Tovrin");
  EXPECT_EQ(form.minimumSize(), QSize(431, 153));
  EXPECT_EQ(form.maximumSize(), QSize(431, 153));
  Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(form.font().pixelSize(), 11);
  EXPECT_EQ(form.pTimerClock->interval(), 1000);
  EXPECT_FALSE(form.pTimerClock->isActive());
}

QString Caption(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  return QString();
}

TEST(TovrinWindow, ControlsHaveTheirNamesKindsCaptionsPlacesAndStates) {
  RegistryFolder registry;
  TestForm form;
  struct Row {
    const char* name;
    const char* kind;
    const char* caption;
    int left, top, width, height;  // -1: the control's own
    bool enabled;
  };
  const Row rows[] = {
      {"pDatabases", "QComboBox", "", 66, 38, 155, -1, false},
      {"pCancel", "QPushButton", "&Close", 351, 126, 75, 20, true},
      {"pTovrin", "QPushButton", "&Tovrin", 270, 126, 75, 20, false},
      {"Bevel1", "zt::TBevel", "", -7, 115, 446, 6, true},
      {"pProgressBar", "QProgressBar", "", 8, 126, 256, 20, true},
      {"pStatus", "QLineEdit", "", 66, 90, 360, -1, false},
      {"pStatusLabel", "QLabel", "Status:", 27, 91, -1, -1, false},
      {"pTimer", "QLineEdit", "", 335, 64, 91, -1, false},
      {"pTimerLabel", "QLabel", "Timer:", 302, 65, -1, -1, false},
      {"pAllKeys", "QCheckBox", "All &Keys", 227, 64, 69, -1, false},
      {"pKeys", "QComboBox", "", 66, 64, 155, -1, false},
      {"pKeyLabel", "QLabel", "Key:", 41, 65, -1, -1, false},
      {"pAllDatabases", "QCheckBox", "All &Databases", 227, 38, 121, -1, false},
      {"pDatabaseLabel", "QLabel", "Database:", 14, 39, -1, -1, false},
      {"Bevel2", "zt::TBevel", "", -27, 31, 490, 11, true},
      {"pApplication", "QComboBox", "", 67, 8, 154, -1, true},
      {"cxLabel5", "QLabel", "Application:", 8, 8, -1, -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto* w = form.findChild<QWidget*>(row.name);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), row.kind);
    EXPECT_EQ(Caption(w), row.caption);
    EXPECT_EQ(w->x(), row.left);
    EXPECT_EQ(w->y(), row.top);
    if (row.width >= 0) {
      EXPECT_EQ(w->width(), row.width);
    }
    if (row.height >= 0) {
      EXPECT_EQ(w->height(), row.height);
    }
    EXPECT_EQ(w->isEnabled(), row.enabled);
  }
  EXPECT_FALSE(form.pAllKeys->isChecked());
  EXPECT_FALSE(form.pAllDatabases->isChecked());
  EXPECT_TRUE(form.pStatus->isReadOnly());
  EXPECT_FALSE(form.pTimer->isReadOnly());
  for (QComboBox* box : {form.pApplication, form.pDatabases, form.pKeys}) {
    EXPECT_FALSE(box->isEditable()) << box->objectName().toStdString();
  }
}

TEST(TovrinWindow, TabOrderSkipsTheProgressBar) {
  RegistryFolder registry;
  TestForm form;
  QStringList order;
  QWidget* w = form.pApplication;
  do {
    if ((w->focusPolicy() & Qt::TabFocus) && w->parentWidget() == &form) {
      order << w->objectName();
    }
    w = w->nextInFocusChain();
  } while (w != form.pApplication);
  EXPECT_EQ(order, QStringList({"pApplication", "pDatabases", "pStatus", "pTimer",
                                "pAllDatabases", "pKeys", "pAllKeys", "pTovrin",
                                "pCancel"}));
  EXPECT_EQ(form.pProgressBar->focusPolicy(), Qt::NoFocus);
}

// A data folder of two databases with keys, registered as SALES.
class EnableRules : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteDatabase(data_.path(), "ALPHA",
                  {{KIND_TREE, TYPE_LONG, 1, "CODE"}, {KIND_HASH, TYPE_STRING, 20, "NAME"}});
    WriteDatabase(data_.path(), "BRAVO", {{KIND_TREE, TYPE_LONG, 1, "ID"}});
    WriteApplications(registry_, {{"SALES", data_.path().c_str()}});
  }
  TempDir data_;
  RegistryFolder registry_;
};

// Runs a sequence of choices: dN and kN choose database or key N, D and K
// click "All Databases" and "All Keys".
void Play(TestForm& form, const std::string& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    switch (steps[i]) {
      case 'd': form.pDatabases->setCurrentIndex(steps[++i] - '0'); break;
      case 'k': form.pKeys->setCurrentIndex(steps[++i] - '0'); break;
      case 'D': form.pAllDatabases->click(); break;
      case 'K': form.pAllKeys->click(); break;
      default: break;
    }
  }
}

TEST_F(EnableRules, TovrinButtonFollowsTheChoices) {
  const struct {
    const char* steps;
    bool tovrin;
  } cases[] = {
      {"", false},
      {"d0", false},            // a database alone
      {"d0 k0", true},          // a database and a key
      {"K", false},             // all keys but no database
      {"D K", true},            // all keys of all databases
      {"K D", true},
      {"D", false},             // all databases but no key
      {"D k0", false},          // no key list without a database
      {"D D", false},
      {"d0 K", true},
      {"d0 K K", false},        // unchecked with no key chosen
      {"d0 k0 K K", true},      // unchecked with a key chosen
      {"d0 k0 d1", false},      // a new database clears the key
      {"K d0 k0 d1", true},     // ... unless all keys are wanted
      {"d0 k0 D D", true},      // unchecked with a database chosen
      {"d0 D D", false},
      {"d0 D k1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    TestForm form;
    form.pApplication->setCurrentIndex(0);
    Play(form, c.steps);
    EXPECT_EQ(form.pTovrin->isEnabled(), c.tovrin);
    EXPECT_TRUE(form.boxes.empty());
  }
}

TEST_F(EnableRules, ChoosingADatabaseListsItsKeys) {
  TestForm form;
  form.pApplication->setCurrentIndex(0);
  EXPECT_EQ(form.pKeys->count(), 0);
  EXPECT_EQ(form.pKeys->currentIndex(), -1);
  form.pDatabases->setCurrentIndex(0);
  EXPECT_EQ(Items(form.pKeys), (std::vector<QString>{"CODE", "NAME"}));
  EXPECT_EQ(form.pKeys->currentIndex(), -1);
  form.pDatabases->setCurrentIndex(1);
  EXPECT_EQ(Items(form.pKeys), (std::vector<QString>{"ID"}));
}

// The system clock at a time that the test sets.
class FixedClock : public platform::EnvWrapper {
 public:
  FixedClock() : EnvWrapper(platform::Env::Default()) { platform::SetCurrentEnv(this); }
  ~FixedClock() override { platform::SetCurrentEnv(nullptr); }
  void SetSeconds(uint64_t seconds) { now_ = seconds * 10'000'000; }
  uint64_t NowFileTime() override { return now_; }

 private:
  uint64_t now_ = 0;
};

TEST(TovrinWindow, TimerShowsHoursMinutesAndSeconds) {
  RegistryFolder registry;
  FixedClock clock;
  TestForm form;
  // A clock past 2^32 seconds since 1601, as the real one is.
  const uint64_t start = 13'000'000'000;
  const struct {
    uint64_t elapsed;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},      {59, "00:00:59"},      {3599, "00:59:59"},
      {3725, "01:02:05"},   {86400, "24:00:00"},   {360000, "100:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    clock.SetSeconds(start);
    form.FStartTime = form.NowSeconds();
    clock.SetSeconds(start + c.elapsed);
    form.pTimerClockTimer();
    EXPECT_EQ(form.pTimer->text(), c.text);
  }
}

TEST(TovrinWindow, ProgressBarTakesTheWholeUnsignedScale) {
  RegistryFolder registry;
  TestForm form;
  auto shown = [&] {
    return double(form.pProgressBar->value()) / form.pProgressBar->maximum();
  };
  form.SetProgressMax(4'000'000'000u);
  form.SetProgressPosition(3'000'000'000u);
  EXPECT_NEAR(shown(), 0.75, 1e-6);
  form.SetProgressPosition(4'000'000'000u);
  EXPECT_DOUBLE_EQ(shown(), 1.0);
  // Past the end shows full, not nothing.
  form.SetProgressMax(1000);
  form.SetProgressPosition(1001);
  EXPECT_DOUBLE_EQ(shown(), 1.0);
  // An empty scale is an empty bar, not a busy indicator.
  form.SetProgressMax(0);
  form.SetProgressPosition(0);
  EXPECT_GT(form.pProgressBar->maximum(), 0);
  EXPECT_EQ(form.pProgressBar->value(), 0);
}

// The job posts positions without waiting for the window: only the latest
// of a burst is shown, and none is shown after a blocking call that came
// later (the range of the next stage).
TEST(TovrinWindow, PostedPositionsShowTheLatestBeforeLaterBlockingCalls) {
  RegistryFolder registry;
  TestForm form;
  form.SetProgressMax(100);
  std::thread worker([&] {
    for (uint32_t p = 1; p <= 40; ++p) form.PostPosition(p);
    QMetaObject::invokeMethod(
        &form, [&] { EXPECT_EQ(form.pProgressBar->value(), 40); form.SetProgressMax(10); },
        Qt::BlockingQueuedConnection);
    form.PostPosition(7);
  });
  QDeadlineTimer deadline(10000);
  while ((form.pProgressBar->maximum() != 10 || form.pProgressBar->value() != 7) &&
         !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.pProgressBar->value(), 7);
}

TEST(ProgressGate, PassesWhatMovesTheBarOrIsDue) {
  using namespace std::chrono_literals;
  TProgressGate gate;
  auto t0 = TProgressGate::Clock::now();
  gate.Reset(100000);
  const struct {
    uint32_t position;
    std::chrono::milliseconds at;
    bool pass;
  } steps[] = {
      {0, 0ms, true},          // the first position of a scale
      {1, 0ms, false},         // same percentage
      {999, 10ms, false},
      {1000, 10ms, true},      // 1 %
      {1500, 40ms, false},
      {1600, 60ms, true},      // 50 ms since the last one shown
      {1600, 200ms, false},    // nothing new to show
      {100000, 200ms, true},   // the end
  };
  for (const auto& s : steps) {
    EXPECT_EQ(gate.Pass(s.position, t0 + s.at), s.pass) << s.position;
  }
  // A new scale shows its first position even at the same percentage.
  gate.Reset(100000);
  EXPECT_TRUE(gate.Pass(100000, t0 + 200ms));

  // A rebuild reporting every record of a million costs about a hundred
  // round trips, not a million.
  gate.Reset(1'000'000);
  int passed = 0;
  for (uint32_t r = 1; r <= 1'000'000; ++r) passed += gate.Pass(r, t0 + 300ms);
  EXPECT_LE(passed, 101);
}

// Esc closes an open drop-down list and nothing else; with none open it is
// the close button.
TEST(TovrinWindow, EscClosesAnOpenListOnly) {
  RegistryFolder registry;
  TestForm form;
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  for (QComboBox* box : {form.pApplication, form.pDatabases, form.pKeys}) {
    {
      QSignalBlocker quiet(box);  // an item to show, without its handler
      box->addItem("item");
    }
    box->setEnabled(true);
    box->showPopup();
    ASSERT_TRUE(box->view()->isVisible()) << box->objectName().toStdString();
    // Whether the platform hands the key to the list or to the window, only
    // the list closes.
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_FALSE(box->view()->isVisible()) << box->objectName().toStdString();
    EXPECT_TRUE(form.isVisible()) << box->objectName().toStdString();
    box->showPopup();
    QWidget* popup = QApplication::activePopupWidget();
    QTest::keyClick(popup != nullptr ? popup : box->view(), Qt::Key_Escape);
    EXPECT_FALSE(box->view()->isVisible()) << box->objectName().toStdString();
    EXPECT_TRUE(form.isVisible()) << box->objectName().toStdString();
  }
  form.activateWindow();
  QTest::keyClick(form.pStatus, Qt::Key_Escape);
  EXPECT_FALSE(form.isVisible());
}

// The platform appends a non-empty display name to every window title, so
// the boxes' captions would read "Database Error - Tovrin".
TEST(TovrinWindow, NoDisplayNameIsAppendedToTitles) {
  const QString name = QCoreApplication::applicationName();
  SetUpApplication(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  EXPECT_EQ(QCoreApplication::applicationName(), "Tovrin");
  EXPECT_TRUE(QGuiApplication::applicationDisplayName().isEmpty());
  QCoreApplication::setApplicationName(name);
}

}  // namespace
}  // namespace zt::test
