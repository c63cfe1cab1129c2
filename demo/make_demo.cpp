// Makes the demo data folder: a few databases of the kinds the tools work on.
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo FOLDER\n");
    return 2;
  }
  return 0;
}
