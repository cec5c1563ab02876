// The real window (offscreen) updating a simulated serial device on a pseudo-terminal: an
// automatic update by "Auto", the manual sequence Connect, Erase, Program, Verify, Reset, and a
// cancelled automatic update. At every button layout the window shows, its captions and
// enabled states are those of the posted state; the flash holds the image at the end.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "app/window/main_window.h"
#include "app/window/window_front_end.h"
#include "catalogue/device_settings.h"
#include "engine/session.h"
#include "image/readers.h"

using namespace zq;
using namespace zq::window;

namespace {

constexpr int kUpdateTimeoutMs = 120000;  // hang guard only

struct Layout {
  QStringList captions;
  QString enabled;  // Auto, Connect, Erase, Program, Verify: 1 on, 0 off
};

const std::map<int, Layout>& layouts() {
  static const std::map<int, Layout> table = {
      {0, {{"Auto", "Connect", "Erase", "Program", "Verify"}, "11000"}},
      {1, {{"Auto", "Cancel", "Erase", "Program", "Verify"}, "01000"}},
      {2, {{"Auto", "Reset", "Erase", "Program", "Verify"}, "01111"}},
      {3, {{"Cancel", "Reset", "Erase", "Program", "Verify"}, "10000"}},
      {4, {{"Auto", "Reset", "Erase", "Program", "Verify"}, "00000"}},
      {5, {{"Auto", "Reset", "Erase", "Cancel", "Verify"}, "00010"}},
      {6, {{"Auto", "Reset", "Erase", "Program", "Cancel"}, "00001"}},
  };
  return table;
}

template <class T>
T* child(QWidget& w, const char* name) {
  T* c = w.findChild<T*>(QString::fromLatin1(name));
  if (c == nullptr) qFatal("no control %s", name);
  return c;
}

const char* const kButtons[] = {"Button1", "Button3", "Button4", "Button5", "Button6"};

// What the window showed at one applied layout.
struct Seen {
  int state;
  QStringList captions;
  QString enabled;
  QString status;
};

Seen snapshot(TForm1& w) {
  Seen s{w.session().state().appliedUiState.load(), {}, {}, child<QLabel>(w, "Label1")->text()};
  for (const char* name : kButtons) {
    auto* b = child<QPushButton>(w, name);
    s.captions << b->text();
    s.enabled += b->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
  }
  return s;
}

}  // namespace

class WindowE2eTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> sim_;
  DeviceSettings settings_;
  QString firmware_;

  QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

  // `paced`: the device takes and sends every byte at the wire rate, so that the window shows
  // the update as it goes (and a cancel comes while it runs).
  bool startSimulator(bool paced = false) {
    QFile::remove(path("state.bin"));
    sim_ = std::make_unique<QProcess>();
    sim_->setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{"serial", "--model", "kardo1-12", "--link", path("com3"), "--state",
                     path("state.bin"), "--speed", "19200", "--address", "0", "--parity", "none",
                     "--protocol", "ft3"};
    if (paced) args << "--pace";
    sim_->start(QStringLiteral(ZQSIM_EXE), args);
    if (!sim_->waitForStarted()) return false;
    QByteArray out;
    while (!out.contains("zqsim: ready")) {
      if (!sim_->waitForReadyRead(30000)) return false;
      out += sim_->readAll();
    }
    return true;
  }

  void stopSimulator() {
    sim_->terminate();
    QVERIFY(sim_->waitForFinished(30000));
    QCOMPARE(sim_->exitCode(), 0);
  }

  // The flash of the saved device holds the image in every used sector it programs (8..251).
  void expectFlashHoldsImage() {
    QVERIFY(QProcess::execute(QStringLiteral(ZQSIM_EXE),
                              {"dump", "--state", path("state.bin"), "--flash", path("flash.bin")}) == 0);
    std::ifstream in(path("flash.bin").toStdString(), std::ios::binary);
    const std::vector<char> flash((std::istreambuf_iterator<char>(in)), {});
    SectorMap map;
    TextReport report;
    const auto image = readGeneral(firmware_.toStdString(), 256, ReaderTarget{}, map, report);
    QVERIFY(image != nullptr);
    int compared = 0;
    for (std::size_t s = 8; s < 252; ++s) {
      if (!map.used(s)) continue;
      QVERIFY(flash.size() >= (s + 1) * 1024);
      QVERIFY2(std::equal(image->data() + s * 1024, image->data() + (s + 1) * 1024,
                          reinterpret_cast<const std::uint8_t*>(flash.data()) + s * 1024),
               qPrintable(QStringLiteral("sector %1 differs").arg(s)));
      ++compared;
    }
    QVERIFY(compared > 0);
  }

  std::unique_ptr<TForm1> makeWindow() {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "TVR", "BootLoader");
    s.clear();
    s.setValue("NoReqClose", 1);
    s.setValue("Connection", "COM3");
    s.setValue("Speed", "19200");
    s.setValue("Protocol", "ft3");
    s.setValue("Device", "KARDO-1-12/6");
    s.sync();
    WindowStart start;
    start.openFile = firmware_.toStdString();
    auto w = std::make_unique<TForm1>(settings_, start);
    w->show();
    return w;
  }

  // Runs the event loop until `done`, recording every button layout the window applies (what
  // it showed right after applying it).
  template <class Done>
  std::vector<Seen> watch(TForm1& w, Done done) {
    std::vector<Seen> seen;
    w.setLayoutObserver([&seen, &w](std::uint16_t) { seen.push_back(snapshot(w)); });
    QElapsedTimer guard;
    guard.start();
    while (!done() && guard.elapsed() < kUpdateTimeoutMs) QTest::qWait(1);
    w.setLayoutObserver(nullptr);
    return seen;
  }

  static void expectLayouts(const std::vector<Seen>& seen) {
    for (const Seen& s : seen) {
      const Layout& l = layouts().at(s.state);
      QCOMPARE(s.captions, l.captions);
      QCOMPARE(s.enabled, l.enabled);
    }
  }

  static QList<int> states(const std::vector<Seen>& seen) {
    QList<int> out;
    for (const Seen& s : seen) out << s.state;
    return out;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path("config"));
    qputenv("XDG_RUNTIME_DIR", path("run").toUtf8());
    QDir().mkpath(path("run"));
    firmware_ = path("fw.mhx");
    QCOMPARE(QProcess::execute(QStringLiteral(ZQSIM_EXE),
                               {"make-firmware", "--model", "kardo1-12", "--link", "com",
                                "--version", "1.2.3", "-o", firmware_}),
             0);
    settings_ = parseDeviceSettings(kDefaultDevicesToml, nullptr);
    settings_.ports[3] = path("com3").toStdString();
  }

  void automaticUpdate() {
    QVERIFY(startSimulator(true));
    auto w = makeWindow();
    QVERIFY(w->firmwareField().recognised());
    QVERIFY(child<QComboBox>(*w, "ComboBox2")->currentText().contains("fw.mhx"));
    SessionState& st = w->session().state();
    bool sawProgress = false, sawSerialField = false, serialEditableInAuto = false;
    child<QPushButton>(*w, "Button1")->click();
    const std::vector<Seen> seen = watch(*w, [&] {
      sawProgress = sawProgress || child<QProgressBar>(*w, "ProgressBar1")->isVisible();
      // A fresh device has no serial number: the field says so, and it stays disabled during
      // an automatic update.
      if (child<QWidget>(*w, "Edit2")->isVisible()) {
        sawSerialField = true;
        if (st.appliedUiState.load() == 3 && child<QWidget>(*w, "Edit2")->isEnabled())
          serialEditableInAuto = true;
      }
      return w->noticeCountdown() > 0 && !st.sessionActive.load() && st.appliedUiState.load() == 0;
    });
    expectLayouts(seen);
    QVERIFY2(states(seen).contains(3), qPrintable(QStringLiteral("states seen: %1").arg(
                                           [&] { QStringList l; for (int s : states(seen)) l << QString::number(s); return l.join(','); }())));
    QCOMPARE(states(seen).last(), 0);
    QVERIFY(sawProgress);
    QVERIFY(sawSerialField);
    QVERIFY(!serialEditableInAuto);
    // The completion notice, then the idle window.
    QVERIFY(child<QWidget>(*w, "notice")->isVisible());
    QCOMPARE(child<QLabel>(*w, "noticeText")->text(), QStringLiteral("Все операции успешно завершены"));
    QVERIFY(w->frontEnd().openWindows().empty());  // no error box
    QTRY_VERIFY(!child<QWidget>(*w, "notice")->isVisible());
    QCOMPARE(child<QLabel>(*w, "Label1")->text(), QString());
    QVERIFY(!child<QProgressBar>(*w, "ProgressBar1")->isVisible());
    w->close();
    w.reset();
    stopSimulator();
    expectFlashHoldsImage();
  }

  void manualSequence() {
    QVERIFY(startSimulator());
    auto w = makeWindow();
    SessionState& st = w->session().state();
    auto idleIn = [&](int state) {
      return [&st, this, state] {
        return st.commandMask.load() == 0 && st.appliedUiState.load() == state;
      };
    };
    std::vector<Seen> all;
    auto append = [&all](const std::vector<Seen>& s) { all.insert(all.end(), s.begin(), s.end()); };

    child<QPushButton>(*w, "Button3")->click();  // Connect
    append(watch(*w, [&] { return (st.connected.load() && idleIn(2)()) || !st.sessionActive.load(); }));
    QVERIFY2(st.connected.load(), qPrintable(child<QLabel>(*w, "Label1")->text()));
    QCOMPARE(child<QPushButton>(*w, "Button3")->toolTip(), QStringLiteral("Перезагрузить устройство"));
    for (const char* step : {"Button4", "Button5", "Button6"}) {  // Erase, Program, Verify
      QVERIFY2(child<QPushButton>(*w, step)->isEnabled(), step);
      child<QPushButton>(*w, step)->click();
      // The click set the step's mask bit; the step is over when the worker cleared it and the
      // window is back in its ready layout.
      append(watch(*w, [&] {
        return idleIn(2)() && st.postedUiState.load() == 2 && !w->session().passRunning();
      }));
      QVERIFY(st.sessionActive.load());
      QVERIFY(w->frontEnd().openWindows().empty());
    }
    child<QPushButton>(*w, "Button3")->click();  // Reset
    append(watch(*w, [&] { return !st.sessionActive.load() && st.appliedUiState.load() == 0; }));
    expectLayouts(all);
    const QList<int> seen = states(all);
    QCOMPARE(seen.first(), 1);
    QCOMPARE(seen.last(), 0);
    QVERIFY(seen.contains(2));
    QVERIFY(!st.autoDone.load());
    QCOMPARE(w->noticeCountdown(), 0);  // only the automatic update gives the notice
    w->close();
    w.reset();
    stopSimulator();
    expectFlashHoldsImage();
  }

  void cancelledAutomaticUpdate() {
    QVERIFY(startSimulator(true));
    auto w = makeWindow();
    SessionState& st = w->session().state();
    child<QPushButton>(*w, "Button1")->click();
    watch(*w, [&] { return st.appliedUiState.load() == 3; });
    QCOMPARE(child<QPushButton>(*w, "Button1")->text(), QStringLiteral("Cancel"));
    child<QPushButton>(*w, "Button1")->click();
    const std::vector<Seen> seen =
        watch(*w, [&] { return !st.sessionActive.load() && st.appliedUiState.load() == 0 &&
                               !w->session().passRunning(); });
    expectLayouts(seen);
    QCOMPARE(states(seen).last(), 0);
    QCOMPARE(w->noticeCountdown(), 0);
    QVERIFY(!st.autoDone.load());
    // The window is ready for the next update.
    QVERIFY(child<QPushButton>(*w, "Button1")->isEnabled());
    QVERIFY(child<QWidget>(*w, "cbCurrentDev")->isEnabled());
    w->close();
    w.reset();
    stopSimulator();
  }
};

QTEST_MAIN(WindowE2eTest)
#include "window_e2e_test.moc"
