// The window-system-free form and job, through a fake window that serves
// sent steps ahead of posted ones (as Win32 does): every call of the job
// reaches the window on the window's thread, and a job runs to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "Form.h"
#include "Job.h"
#include "core/Dbtypes.h"
#include "tool_fixture.h"

namespace zt::test {
namespace {

// Stands in for the window with maps and two queues, so the form and its job run without a window
// system. The job's thread queues steps through RunOnWindow, which blocks, or PostToWindow, which
// does not; the thread that built the object runs them one at a time in ServeOne. Every control
// call passes through Here, which counts those made on another thread. The test drives the form
// with Choose and Check, serves the job with WaitForIdle, then reads the recorded state.
class FakeWindow : public TTovrinForm {
 public:
  FakeWindow() { FormCreate(); }
  // Shutdown has to run here, while the overrides and queues it may need still exist; in the base
  // destructor, virtual calls would no longer reach this class.
  ~FakeWindow() override { Shutdown(); }

  // ---- The controls --------------------------------------------------------
  void SetEnabled(TControl c, bool on) override { Here(); enabled[c] = on; }
  bool Checked(TControl c) override { Here(); return checked[c]; }
  std::string Text(TControl c) override { Here(); return texts[c]; }
  void SetText(TControl c, const std::string& text) override {
    Here();
    texts[c] = text;
    // Keeps every status in order, since texts holds just the latest and a passing stage would be
    // lost.
    if (c == TControl::pStatus) statuses.push_back(text);
  }
  void SetItems(TControl list, const std::vector<TListItem>&) override {
    Here();
    index[list] = -1;
  }
  // A list without an entry reads as -1; plain indexing would insert 0, which means the first
  // item.
  int ItemIndex(TControl list) override { Here(); return index.count(list) ? index[list] : -1; }
  void SetItemIndex(TControl list, int i) override { Here(); index[list] = i; }
  void SetClockRunning(bool running) override { Here(); clock = running; }
  void SetBarRange(int max) override { Here(); barMax = max; }
  void SetBarPosition(int position) override { Here(); barPosition = position; }
  void ShowBox(const std::string& text, const std::string&, TBoxIcon) override {
    Here();
    boxes.push_back(text);
  }
  // Only notes the request, so the test can still inspect the form afterwards.
  void CloseWindow() override { Here(); closed = true; }

  // ---- The window's thread: sent steps go before posted ones ------------------
  void RunOnWindow(const std::function<void()>& step) override {
    // Must be called off the serving thread, which would otherwise wait for itself. The wait
    // releases the mutex so that ServeOne can take the step, and done may live on this stack
    // because the caller stays until it is set.
    std::unique_lock<std::mutex> lock(mutex_);
    bool done = false;
    sent_.push_back([&] {
      step();
      std::lock_guard<std::mutex> relock(mutex_);
      done = true;
    });
    wake_.notify_all();
    wake_.wait(lock, [&] { return done; });
  }
  void PostToWindow(std::function<void()> step) override {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(step));
    wake_.notify_all();
  }
  void PostJobDone(uint64_t job) override {
    PostToWindow([this, job] { OnJobDone(job); });
  }
  void ServeUntil(const std::function<bool()>& ended) override {
    while (!ended()) ServeOne();
  }
  // Serves the job until it has ended and been freed.
  bool WaitForIdle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (JobRunning() && std::chrono::steady_clock::now() < deadline) ServeOne();
    return !JobRunning();
  }
  void ServeOne() {
    std::function<void()> step;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The 20 ms limit lets the calling loops recheck their end condition or deadline when
      // nothing is queued.
      wake_.wait_for(lock, std::chrono::milliseconds(20),
                     [&] { return !sent_.empty() || !posted_.empty(); });
      std::deque<std::function<void()>>& from = !sent_.empty() ? sent_ : posted_;
      if (from.empty()) return;
      step = std::move(from.front());
      from.pop_front();
    }
    // Runs unlocked, because a sent step takes the mutex to set done and any step may queue
    // another.
    step();
    // Wakes the sender blocked in RunOnWindow, whose done flag is now set.
    wake_.notify_all();
  }

  void Choose(TControl list, int i) { SelectItem(list, i); }
  void Check(TControl box, void (TTovrinForm::*click)()) {
    // Flips the box before its handler runs, so a handler that asks Checked sees the new state.
    checked[box] = !checked[box];
    (this->*click)();
  }

  std::map<TControl, bool> enabled, checked;
  std::map<TControl, std::string> texts;
  std::map<TControl, int> index;
  std::vector<std::string> statuses, boxes;
  int barMax = 0, barPosition = 0;
  bool clock = false, closed = false;
  // Atomic because the calls it counts come from other threads.
  std::atomic<int> offThread{0};

 private:
  void Here() {
    if (std::this_thread::get_id() != window_) ++offThread;
  }
  const std::thread::id window_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> sent_, posted_;
};

TEST(TovrinForm, AJobTouchesTheWindowOnlyOnItsThreadAndEndsComplete) {
  TempDir data;
  RegistryFolder registry;
  WriteApplications(registry, {{"SALES", data.path().c_str()}});
  WriteDatabase(data.path(), "ALPHA", {{KIND_TREE, TYPE_LONG, 1, "ID"}, {KIND_HASH, TYPE_LONG, 1, "NO"}});
  // The empty key name makes the list show "Tree 1" below.
  WriteDatabase(data.path(), "BRAVO", {{KIND_TREE, TYPE_LONG, 1, ""}});
  FakeWindow form;
  ASSERT_EQ(form.Items(TControl::pApplication), (std::vector<TListItem>{{"SALES", 0}}));
  form.Choose(TControl::pApplication, 0);
  EXPECT_EQ(form.Items(TControl::pDatabases),
            (std::vector<TListItem>{{"ALPHA", 0}, {"BRAVO", 0}}));
  EXPECT_TRUE(form.enabled[TControl::pStatus]);
  form.Check(TControl::pAllDatabases, &TTovrinForm::pAllDatabasesClick);
  EXPECT_FALSE(form.enabled[TControl::pTovrin]);
  form.Check(TControl::pAllKeys, &TTovrinForm::pAllKeysClick);
  ASSERT_TRUE(form.enabled[TControl::pTovrin]);

  form.pTovrinClick();
  EXPECT_EQ(form.texts[TControl::pCancel], "&Cancel");
  EXPECT_TRUE(form.clock);
  bool canClose = true;
  // No step has been served since the click, so the job is still running and the close must be
  // refused.
  form.FormCloseQuery(canClose);
  EXPECT_FALSE(canClose);
  ASSERT_TRUE(form.WaitForIdle());

  EXPECT_EQ(form.offThread.load(), 0);
  EXPECT_TRUE(form.boxes.empty());
  ASSERT_FALSE(form.statuses.empty());
  EXPECT_EQ(form.statuses.back(), "Tovrin complete");
  for (const char* stage : {"Creating Tree", "Building hash table", "Rebuilding Delete List"}) {
    EXPECT_NE(std::find(form.statuses.begin(), form.statuses.end(), stage), form.statuses.end())
        << stage;
  }
  // The job showed the last database and its last key.
  EXPECT_EQ(form.index[TControl::pDatabases], 1);
  // BRAVO has one key, so ALPHA's two are gone from the list.
  EXPECT_EQ(form.Items(TControl::pKeys), (std::vector<TListItem>{{"Tree 1", 0}}));
  EXPECT_EQ(form.texts[TControl::pCancel], "&Close");
  EXPECT_FALSE(form.clock);
  EXPECT_FALSE(form.enabled[TControl::pApplication]);
  EXPECT_TRUE(form.enabled[TControl::pTovrin]);
  EXPECT_TRUE(Exists(data.File("BRAVO.t01")));
  form.pCancelClick();
  EXPECT_TRUE(form.closed);
}

}  // namespace
}  // namespace zt::test
