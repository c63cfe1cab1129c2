/*
 * Prepares the data the tool tests run on and reads back what the form shows. WriteDatabase and
 * WriteApplications put catalogues and registry entries in place before a form looks for them.
 * Items and ItemData then copy a combo box into vectors that compare in one step, and WaitForIdle
 * runs the event loop until the form's job has ended or time is up.
 */
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <memory>

#include "core/Database.h"
#include "base/Dbstatus.h"
#include "core/Dbtypes.h"

namespace zt::test {

bool TestForm::WaitForIdle(int timeoutMs) {
  // Serves the job's calls as soon as they come (QTest::qWaitFor sleeps
  // between rounds, which would slow every call of the job).
  QDeadlineTimer deadline(timeoutMs);
  QTimer tick;  // wakes the wait now and then to look at the clock
  tick.start(50);
  while (Running() && !deadline.hasExpired()) {
    // This blocks until an event arrives, so without the 50 ms tick a silent job would keep the
    // deadline from being checked.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return !Running();
}

// A failed ASSERT returns from this function only; the calling test goes on.
void WriteDatabase(const std::string& folder, const std::string& name,
                   const std::vector<FieldDef>& fields) {
  // One buffer per field and a last one for the TYPE_REC_INFO field. They are declared before db,
  // so the pointers given to AddField stay valid for as long as it lives.
  std::vector<std::vector<uint8_t>> values(fields.size() + 1,
                                           std::vector<uint8_t>(256));
  TztDatabase db;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& f = fields[i];
    ASSERT_EQ(db.AddField(f.kind, values[i].data(), f.type, f.count, f.name,
                          f.listName),
              DB_OK);
  }
  ASSERT_EQ(db.AddField(KIND_NONE, values.back().data(), TYPE_REC_INFO, 1, "", ""),
            DB_OK);
  db.Path = folder + "/" + name;
  db.BaseName = name;
  ASSERT_EQ(db.WriteFormatFile(), DB_OK) << name;
}

void WriteApplications(RegistryFolder& registry, const std::vector<App>& apps) {
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  for (const App& app : apps) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\" + app.name + "\\Paths]\n";
    // A null server leaves the Paths key without the value, while "" writes an empty one.
    if (app.server) {
      std::string escaped;
      for (const char* c = app.server; *c; ++c) {
        // Registry text escapes backslashes and quotes, so D:\Data is written as D:\\Data.
        if (*c == '\\' || *c == '"') escaped += '\\';
        escaped += *c;
      }
      text += "\"Server\"=\"" + escaped + "\"\n";
    }
    text += "\n";
  }
  registry.WriteMachine(text);
}

std::vector<QString> Items(const QComboBox* box) {
  std::vector<QString> items;
  for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i));
  return items;
}

std::vector<int> ItemData(const QComboBox* box) {
  std::vector<int> data;
  // toInt gives 0 for an item without data, which looks the same as field index 0.
  for (int i = 0; i < box->count(); ++i) data.push_back(box->itemData(i).toInt());
  return data;
}

}  // namespace zt::test
