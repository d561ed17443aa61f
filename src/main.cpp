#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::puts("zelk " ZELK_VERSION);
    return 0;
  }
  std::fputs("zelk: not available yet\n", stderr);
  return 1;
}
