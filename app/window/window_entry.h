// The window library's entry, looked up by name when zqbootloader opens the window (no
// argument, or the one firmware file to open).
#pragma once

extern "C" int zq_run_window(int argc, char** argv);
