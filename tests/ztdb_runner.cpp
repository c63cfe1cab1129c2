#include "ztdb_runner.h"

#include <sstream>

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

}  // namespace zt::test
