#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Ztdb.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = zt::cli::RunZtdb(args, std::cin, std::cout, std::cerr);
  // std::cout writes through stdout's buffer: a full disk shows only here.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "ztdb: cannot write the output: %s\n", std::strerror(errno));
    if (code == 0) code = 1;
  }
  return code;
}
