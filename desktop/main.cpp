#include <cstdio>

// The one program; its first argument chooses the role.
int main(int, char**) {
  std::fputs(
      "usage: kestro [--host [DATA_DIR]]\n"
      "  --host [DATA_DIR]   run the host agent (the engine) for this X session\n"
      "  (no arguments)      run the desktop application\n",
      stdout);
  return 0;
}
