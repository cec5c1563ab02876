#include "app/entry.h"
#include "app/main/window_loader.h"

// No argument, or the one firmware file to open: the window. Anything else is a console run,
// which never loads the window library.
int main(int argc, char** argv) {
  if (zq::opensWindow(argc, argv)) return zq::runWindow(argc, argv);
  return zq::runEntry(argc, argv);
}
