// The process entry: the console command with two or more arguments, else the window.
#pragma once

namespace zq {

int runEntry(int argc, char** argv);

// `zqbootloader identify -f FILE -c com|eth|usb -d KEY`: prints the firmware field's text,
// exits 0 when recognised, 1 when not, 2 on a usage error.
int runIdentify(int argc, char** argv);

}  // namespace zq
