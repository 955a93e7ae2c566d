#include <cstdio>

int main() {
  std::puts("tavo-image-downloader: the window is not built yet");
  return 0;
}
