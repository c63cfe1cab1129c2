// ztdb path and ztdb rm, run in-process on a real folder and registry files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Db.h"
#include "base/Dbstatus.h"
#include "ztdb_runner.h"
#include "scoped_env.h"
#include "test_util.h"

namespace zt {
namespace {

using Result = test::ZtdbOutcome;
using test::Ztdb;

class CliPath : public ::testing::Test {
 protected:
  // The registry entry maps the application SALES to the temporary folder, so SALES:ORDERS in the
  // tests means the file stem ORDERS inside data_.
  void SetUp() override {
    reg_.WriteMachine("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Morlake\\SALES\\Paths]\n"
                      "\"Server\"=\"" + data_.path() + "\"\n");
    // Extensions and stems differ in case on purpose, to show that names are matched without
    // regard to case. ORDERS.TXT shares the stem but is no database file, so path must not list it
    // and rm must leave it.
    for (const char* n : {"orders.t01", "ORDERS.ZTR", "ORDERS.TXT", "ORDERS.zt"}) {
      test::WriteAll(data_.File(n), {1});
    }
  }
  test::TempDir data_;
  test::RegistryFolder reg_;
};

TEST_F(CliPath, PrintsThePathAndTheFilesThatExist) {
  const std::string d = data_.path() + "/";
  Result r = Ztdb({"path", "SALES:ORDERS"});
  EXPECT_EQ(r.code, 0);
  // The bare path comes first, then the files in byte order, where capitals sort before small
  // letters: ORDERS.ZTR, ORDERS.zt, orders.t01.
  EXPECT_EQ(r.out, d + "ORDERS\n" + d + "ORDERS.ZTR\n" + d + "ORDERS.zt\n" + d +
                       "orders.t01\n");
  EXPECT_EQ(r.err, "");

  r = Ztdb({"path", "OTHER:ORDERS"});  // nothing registered: refused, not read as ./ORDERS
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ztdb: application OTHER is not registered: see README, The registry\n");
}

TEST_F(CliPath, RmDeletesTheFilesOfTheDatabase) {
  Result r = Ztdb({"rm", "SALES:orders"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(test::Exists(data_.File("ORDERS.ZTR")));
  EXPECT_FALSE(test::Exists(data_.File("orders.t01")));
  EXPECT_TRUE(test::Exists(data_.File("ORDERS.TXT")));
  // With only the bare path left in the output, this also proves that ORDERS.zt is gone, which no
  // check above covers.
  EXPECT_EQ(Ztdb({"path", "SALES:ORDERS"}).out, data_.path() + "/ORDERS\n");
}

TEST_F(CliPath, RmFailureReportsTheStatus) {
  // This handle must stay open while rm runs, since it is what makes the deletion of ORDERS.ZTR
  // fail.
  Tztdb held;
  ASSERT_EQ(held.Open(data_.File("ORDERS.ZTR")), DB_OK);
  Result r = Ztdb({"rm", "SALES:ORDERS"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ztdb: " + data_.File("ORDERS.ZTR") + ": in use by another process (-5 " +
                       std::string(StatusMessage(DB_CANT_OPEN)) +
                       "); files deleted before it stay deleted\n");

  // Nothing listens on port 1 of the loopback.
  r = Ztdb({"rm", "ztdb://127.0.0.1:1/data/ORDERS"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ztdb: ztdb://127.0.0.1:1/data/ORDERS: connection refused (-47 " +
                       std::string(StatusMessage(DB_CONNECT_FAILED)) + ")\n");
}

}  // namespace
}  // namespace zt
