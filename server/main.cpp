#include <cstdio>

int main() {
  std::fputs("usage: kestro-server [options]\n", stderr);
  return 2;
}
