// Runs the ztdb command line in-process, as the program would run it, with
// its standard input given and its output and errors captured. Every test
// of a ztdb command goes through it.
//
// Thread safety: one call at a time per thread; a command works on the
// engine like any other caller.
#pragma once

#include <string>
#include <vector>

namespace zt::test {

struct ZtdbOutcome {
  int code;         // the exit code
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `ztdb args...` (args without the program name) with input as its
// standard input.
ZtdbOutcome Ztdb(const std::vector<std::string>& args, const std::string& input = "");

// Runs a command that must succeed (exit 0, nothing on stderr; a failed
// expectation otherwise) and returns its standard output.
std::string ZtdbOk(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace zt::test
