#include "app/window/window_entry.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>

#include <cstdio>
#include <string>

#include "app/window/display.h"
#include "app/window/main_window.h"
#include "app/window/window_front_end.h"
#include "catalogue/device_settings.h"

extern "C" int zq_run_window(int argc, char** argv) {
  using namespace zq;
  if (const std::string why = window::missingDisplay(); !why.empty()) {
    std::fprintf(stderr,
                 "zqbootloader: %s.\nA console update runs without one, for example: "
                 "zqbootloader -f fw.mhx -c com3 -d kardo1-12 (zqbootloader --help lists the "
                 "options).\n",
                 why.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  window::nameApplication();
  const DeviceSettings* settings = nullptr;
  try {
    settings = &deviceSettings();
  } catch (const SettingsError& e) {
    QMessageBox::critical(nullptr, QString::fromLatin1(window::kErrorCaption),
                          QString::fromStdString(e.what()));
    return -1;
  }
  window::WindowStart start;
  if (argc == 2) start.openFile = argv[1];
  start.programPath = QCoreApplication::applicationFilePath().toStdString();
  window::TForm1 form(*settings, start);
  form.show();
  app.exec();
  return 0;
}
