/*
 * Runs a ztdb command inside the test process by handing cli::RunZtdb string streams; ZtdbOk adds
 * the checks for success on top of Ztdb.
 */
#include "ztdb_runner.h"

#include <sstream>

#include <gtest/gtest.h>

#include "Ztdb.h"

namespace zt::test {

ZtdbOutcome Ztdb(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {"ztdb"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = cli::RunZtdb(argv, in, out, err);
  return {code, out.str(), err.str()};
}

std::string ZtdbOk(const std::vector<std::string>& args, const std::string& input) {
  ZtdbOutcome r = Ztdb(args, input);
  // args needs at least one element, since a failure message names args[0].
  EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
  EXPECT_EQ(r.err, "") << args[0];
  return r.out;
}

}  // namespace zt::test
