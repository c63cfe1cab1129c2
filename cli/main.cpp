#include <iostream>
#include <string>
#include <vector>

#include "Ztdb.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zt::cli::RunZtdb(args, std::cin, std::cout, std::cerr);
}
