#include "sim/cli.h"

int main(int argc, char** argv) { return sim::zqsimMain(argc, argv); }
