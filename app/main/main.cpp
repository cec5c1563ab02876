#include "app/entry.h"

int main(int argc, char** argv) { return zq::runEntry(argc, argv); }
