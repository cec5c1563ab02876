// The real window (offscreen) against simulated devices: an automatic update by "Auto", the
// manual sequence Connect, Erase, Program, Verify, Reset, and a cancelled automatic update on a
// serial device (at every button layout the window shows, its captions and enabled states are
// those of the posted state; the flash holds the image at the end), updates over TCP, UDP and
// USB, and a technician's service work: a serial number typed key by key and written (serial
// and UDP), the FRAM dumped, written back and read again, a wrong FRAM file refused, and a
// metrology readout stopped half way.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QToolButton>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "app/window/login_form.h"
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

// A port that is free on loopback now.
std::uint16_t freePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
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
  bool startSimulator(bool paced = false, const QString& model = "kardo1-12",
                      const QStringList& extra = {}) {
    QFile::remove(path("state.bin"));
    sim_ = std::make_unique<QProcess>();
    sim_->setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{"serial", "--model", model, "--link", path("com3"), "--state",
                     path("state.bin"), "--speed", "19200", "--address", "0", "--parity", "none",
                     "--protocol", "ft3"};
    if (paced) args << "--pace";
    args << extra;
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

  std::unique_ptr<TForm1> makeWindow(const QString& device = "KARDO-1-12/6", QString file = {}) {
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "TVR", "BootLoader");
    s.clear();
    s.setValue("NoReqClose", 1);
    s.setValue("Connection", "COM3");
    s.setValue("Speed", "19200");
    s.setValue("Protocol", "ft3");
    s.setValue("Device", device);
    s.sync();
    static NoUsbDevices noUsb;
    WindowStart start;
    start.openFile = (file.isEmpty() ? firmware_ : file).toStdString();
    start.usb = &noUsb;
    auto w = std::make_unique<TForm1>(settings_, start);
    w->show();
    waitForIdleLayout(*w);
    return w;
  }

  // The window lays its buttons out on its first tick.
  static void waitForIdleLayout(TForm1& w) {
    QElapsedTimer guard;
    guard.start();
    while (w.session().state().appliedUiState.load() != 0 && guard.elapsed() < 10000) QTest::qWait(2);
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


  // A firmware file that the model's reader takes, so that its procedure can start.
  QString firmwareFor(const QString& model, const QString& link, const QString& name) {
    const QString file = path(name.toLatin1().constData());
    if (QProcess::execute(QStringLiteral(ZQSIM_EXE), {"make-firmware", "--model", model, "--link",
                                                     link, "--version", "1.2.3", "-o", file}) != 0)
      qFatal("no firmware for %s", qPrintable(model));
    return file;
  }

  // "Connect", then the window is connected in its ready layout.
  static void connectManually(TForm1& w) {
    SessionState& st = w.session().state();
    child<QPushButton>(w, "Button3")->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        (st.connected.load() && st.appliedUiState.load() == 2 && st.commandMask.load() == 0) ||
            !st.sessionActive.load(),
        kUpdateTimeoutMs);
  }

  // The window's next box or dialog of type T that a worker asked for.
  template <class T>
  static T* waitForWindow(TForm1& w, int timeoutMs = 60000) {
    QElapsedTimer guard;
    guard.start();
    while (guard.elapsed() < timeoutMs) {
      for (QWidget* o : w.frontEnd().openWindows())
        if (auto* t = dynamic_cast<T*>(o)) return t;
      QTest::qWait(5);
    }
    return nullptr;
  }

  // Closes the next box and returns its text ("" when none came).
  static QString takeBox(TForm1& w) {
    QMessageBox* box = waitForWindow<QMessageBox>(w);
    if (box == nullptr) return {};
    const QString text = box->text();
    box->button(QMessageBox::Ok)->click();
    QTest::qWait(10);
    return text;
  }

  // Types `name` into the file dialog the window shows and confirms it; the answer the worker
  // gets is the dialog's file.
  static bool chooseFile(TForm1& w, const QString& folder, const QString& name) {
    QFileDialog* d = waitForWindow<QFileDialog>(w);
    if (d == nullptr) return false;
    d->setDirectory(folder);
    d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(name);
    static_cast<QDialog*>(d)->accept();
    return true;
  }

  // The step is over: the window is back in its ready layout.
  static void waitReady(TForm1& w) {
    SessionState& st = w.session().state();
    QTRY_VERIFY_WITH_TIMEOUT(st.commandMask.load() == 0 && st.postedUiState.load() == 2 &&
                                 st.appliedUiState.load() == 2 && !w.session().passRunning(),
                             kUpdateTimeoutMs);
  }

  // The serial number the simulated device keeps in its state file (after the model code).
  static std::uint32_t savedSerial(const QString& stateFile) {
    QFile f(stateFile);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray head = f.read(16);
    if (head.size() < 16 || !head.startsWith("ZQSIMST1")) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[12 + i])) << (8 * i);
    return v;
  }

  QByteArray dumpFram(const QString& stateFile) {
    const QString out = path("fram.bin");
    QFile::remove(out);
    if (QProcess::execute(QStringLiteral(ZQSIM_EXE), {"dump", "--state", stateFile, "--fram", out}) != 0) return {};
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // Types the serial number key by key, as a technician does (ticks pass between the keys),
  // presses "задать" and closes the confirmation.
  static void typeAndWriteSerial(TForm1& w, const QString& number) {
    auto* field = child<QLineEdit>(w, "Edit2");
    QTRY_VERIFY(field->isVisible() && field->isEnabled());
    QCOMPARE(field->text(), QStringLiteral("не задан"));
    QVERIFY(child<QWidget>(w, "Label2")->isVisible());
    QVERIFY(child<QWidget>(w, "Button8")->isVisible());
    QTest::mouseClick(field, Qt::LeftButton);  // selects all
    QTest::keyClicks(field, number, Qt::NoModifier, 30);
    QTest::qWait(50);
    QCOMPARE(field->text(), number);
    QVERIFY(field->isEnabled());
    QCOMPARE(w.session().state().deviceSerial.load(), number.toUInt());
    auto* set = child<QPushButton>(w, "Button8");
    QVERIFY(set->isEnabled());
    set->click();
    QCOMPARE(takeBox(w), QStringLiteral("Серийный номер записан"));
    QTRY_VERIFY(w.session().state().commandMask.load() == 0);
    QCOMPARE(field->text(), number);
    QVERIFY(!field->isEnabled());
    QVERIFY(!set->isVisible());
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

  // An Ethernet update asks for the login through the login window: "OK" with the device's
  // password lets the update run to its end, "Отмена" ends the session.
  void ethernetLogin_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("accept");
    QTest::newRow("TCP, OK") << "tcp" << "kardo1-12" << "KARDO-1-12/6" << true;
    QTest::newRow("TCP, Отмена") << "tcp" << "kardo1-12" << "KARDO-1-12/6" << false;
    QTest::newRow("UDP, OK") << "udp" << "kardo1-16-3" << "KARDO-1-16/3" << true;
  }
  void ethernetLogin() {
    QFETCH(QString, link);
    QFETCH(QString, model);
    QFETCH(QString, device);
    QFETCH(bool, accept);
    QTemporaryDir dir;
    const QString toml = dir.filePath("devices.toml");
    {
      std::ofstream(toml.toStdString()) << "[ethernet]\nudp_port = " << freePort(SOCK_DGRAM)
                                        << "\ntcp_port = " << freePort(SOCK_STREAM)
                                        << "\nbroadcast = \"127.255.255.255\"\n";
    }
    const std::string tomlPath = toml.toStdString();
    const DeviceSettings settings = parseDeviceSettings(kDefaultDevicesToml, &tomlPath);
    const QString address = QStringLiteral("127.%1.%2.5").arg(20 + ::getpid() % 200).arg(link == "tcp" ? 1 : 2);
    const QString file = dir.filePath("fw.mhx");
    QCOMPARE(QProcess::execute(QStringLiteral(ZQSIM_EXE), {"make-firmware", "--model", model, "--link",
                                                          "eth", "--version", "1.2.3", "-o", file}),
             0);
    QProcess sim;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZQBOOTLOADER_DEVICES", toml);
    sim.setProcessEnvironment(env);
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QStringLiteral(ZQSIM_EXE), {link, "--model", model, "--address", address,
                                          "--password", "secret", "--state", dir.filePath("state.bin")});
    QByteArray said;
    while (!said.contains("zqsim: ready") && sim.waitForReadyRead(30000)) said += sim.readAll();
    QVERIFY2(said.contains("zqsim: ready"), said.constData());

    {
      QSettings s(QSettings::NativeFormat, QSettings::UserScope, "TVR", "BootLoader");
      s.clear();
      s.setValue("NoReqClose", 1);
      s.setValue("Connection", "TCP/IP");
      s.setValue("IP", address);
      s.setValue("Device", device);
      s.setValue("EthBroadcast", false);
    }
    static NoUsbDevices noUsb;
    WindowStart start;
    start.openFile = file.toStdString();
    start.usb = &noUsb;
    auto w = std::make_unique<TForm1>(settings, start);
    w->show();
    waitForIdleLayout(*w);
    QVERIFY(w->firmwareField().recognised());
    SessionState& st = w->session().state();
    child<QPushButton>(*w, "Button1")->click();
    TForm3* login = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (login = [&]() -> TForm3* {
          for (QWidget* o : w->frontEnd().openWindows())
            if (auto* f = dynamic_cast<TForm3*>(o)) return f;
          return nullptr;
        }()) != nullptr,
        30000);
    QCOMPARE(login->windowTitle(), QStringLiteral("Авторизация"));
    if (accept) {
      login->findChild<QLineEdit*>("LabeledEdit1")->setText("secret");
      login->findChild<QPushButton*>("Button1")->click();
      watch(*w, [&] { return w->noticeCountdown() > 0 && !st.sessionActive.load(); });
      QVERIFY2(w->noticeCountdown() > 0, qPrintable(child<QLabel>(*w, "Label1")->text()));
      QVERIFY(w->frontEnd().openWindows().empty());  // no error box
    } else {
      login->findChild<QPushButton*>("Button2")->click();
      watch(*w, [&] { return !st.sessionActive.load() && !w->session().passRunning(); });
      QVERIFY(!st.sessionActive.load());
      QCOMPARE(w->noticeCountdown(), 0);
    }
    w->close();
    w.reset();
    sim.terminate();
    QVERIFY(sim.waitForFinished(30000));
  }

  // The window's USB list comes from the simulated HID bus; "Auto" on the listed device
  // switches it into its bootloader, finds it again and updates it.
  void usbUpdate() {
    QTemporaryDir dir;
    QProcess bus;
    bus.setProcessChannelMode(QProcess::MergedChannels);
    bus.start(QStringLiteral(ZQSIM_EXE),
              {"usb", "--devices", "kardo1-1w,serial=1234,state=" + dir.filePath("state.bin")});
    QByteArray said;
    while (!said.contains("zqsim: ready") && bus.waitForReadyRead(30000)) said += bus.readAll();
    const int at = said.indexOf("port=");
    QVERIFY2(at >= 0, said.constData());
    const QByteArray port = said.mid(at + 5).split(' ').first().trimmed();
    const QString toml = dir.filePath("devices.toml");
    {
      std::ofstream(toml.toStdString()) << "[usb]\nbackend = \"sim:127.0.0.1:" << port.toStdString() << "\"\n";
    }
    const std::string tomlPath = toml.toStdString();
    const DeviceSettings settings = parseDeviceSettings(kDefaultDevicesToml, &tomlPath);
    const QString file = dir.filePath("fw.mhx");
    QCOMPARE(QProcess::execute(QStringLiteral(ZQSIM_EXE), {"make-firmware", "--model", "kardo1-1w",
                                                          "--link", "usb", "--version", "1.2.3",
                                                          "--size", "40", "-o", file}),
             0);
    {
      QSettings s(QSettings::NativeFormat, QSettings::UserScope, "TVR", "BootLoader");
      s.clear();
      s.setValue("NoReqClose", 1);
      s.setValue("Connection", "USB");
    }
    WindowStart start;  // the USB link of the device settings: the simulated bus
    start.openFile = file.toStdString();
    auto w = std::make_unique<TForm1>(settings, start);
    w->show();
    waitForIdleLayout(*w);
    auto* devices = child<QComboBox>(*w, "cbCurrentDev");
    QCOMPARE(devices->count(), 1);
    QVERIFY2(devices->currentText().contains(QStringLiteral("1234")), qPrintable(devices->currentText()));
    QVERIFY(w->firmwareField().recognised());
    QVERIFY(child<QPushButton>(*w, "Button1")->isEnabled());
    SessionState& st = w->session().state();
    child<QPushButton>(*w, "Button1")->click();
    const std::vector<Seen> seen =
        watch(*w, [&] { return w->noticeCountdown() > 0 && !st.sessionActive.load() &&
                               st.appliedUiState.load() == 0; });
    expectLayouts(seen);
    QVERIFY2(w->noticeCountdown() > 0, qPrintable(child<QLabel>(*w, "Label1")->text()));
    QVERIFY(w->frontEnd().openWindows().empty());
    QCOMPARE(devices->count(), 1);  // found again under its new path
    w->close();
    w.reset();
    bus.terminate();
    QVERIFY(bus.waitForFinished(30000));
  }


  // A device without a serial number gets one typed into the field key by key and written with
  // "задать"; the simulated device keeps it.
  void serialNumberOverSerial() {
    QVERIFY(startSimulator(false, "orvel2m"));
    auto w = makeWindow("ORVEL-2 (V2)", firmwareFor("orvel2m", "com", "orvel2m.mhx"));
    connectManually(*w);
    if (QTest::currentTestFailed()) return;
    QVERIFY2(w->session().state().connected.load(), qPrintable(child<QLabel>(*w, "Label1")->text()));
    typeAndWriteSerial(*w, QStringLiteral("12345"));
    if (QTest::currentTestFailed()) return;
    child<QPushButton>(*w, "Button3")->click();  // Reset
    QTRY_VERIFY_WITH_TIMEOUT(!w->session().state().sessionActive.load(), kUpdateTimeoutMs);
    w->close();
    w.reset();
    stopSimulator();
    QCOMPARE(savedSerial(path("state.bin")), 12345u);
  }

  void serialNumberOverUdp() {
    QTemporaryDir dir;
    const QString toml = dir.filePath("devices.toml");
    {
      std::ofstream(toml.toStdString()) << "[ethernet]\nudp_port = " << freePort(SOCK_DGRAM)
                                        << "\ntcp_port = " << freePort(SOCK_STREAM)
                                        << "\nbroadcast = \"127.255.255.255\"\n";
    }
    const std::string tomlPath = toml.toStdString();
    const DeviceSettings settings = parseDeviceSettings(kDefaultDevicesToml, &tomlPath);
    const QString address = QStringLiteral("127.%1.3.5").arg(20 + ::getpid() % 200);
    const QString state = dir.filePath("state.bin");
    QProcess sim;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZQBOOTLOADER_DEVICES", toml);
    sim.setProcessEnvironment(env);
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QStringLiteral(ZQSIM_EXE), {"udp", "--model", "orvel2m", "--address", address, "--state", state});
    QByteArray said;
    while (!said.contains("zqsim: ready") && sim.waitForReadyRead(30000)) said += sim.readAll();
    QVERIFY2(said.contains("zqsim: ready"), said.constData());
    {
      QSettings s(QSettings::NativeFormat, QSettings::UserScope, "TVR", "BootLoader");
      s.clear();
      s.setValue("NoReqClose", 1);
      s.setValue("Connection", "TCP/IP");
      s.setValue("IP", address);
      s.setValue("Device", "ORVEL-2 (V2)");
      s.setValue("EthBroadcast", false);
    }
    static NoUsbDevices noUsb;
    WindowStart start;
    start.openFile = firmwareFor("orvel2m", "eth", "orvel2m-eth.mhx").toStdString();
    start.usb = &noUsb;
    auto w = std::make_unique<TForm1>(settings, start);
    w->show();
    waitForIdleLayout(*w);
    child<QPushButton>(*w, "Button3")->click();
    TForm3* login = waitForWindow<TForm3>(*w);
    QVERIFY(login != nullptr);
    login->findChild<QPushButton*>("Button1")->click();  // the default password
    SessionState& st = w->session().state();
    QTRY_VERIFY_WITH_TIMEOUT(st.connected.load() && st.appliedUiState.load() == 2, kUpdateTimeoutMs);
    typeAndWriteSerial(*w, QStringLiteral("4711"));
    if (QTest::currentTestFailed()) return;
    w->close();
    w.reset();
    sim.terminate();
    QVERIFY(sim.waitForFinished(30000));
    QCOMPARE(savedSerial(state), 4711u);
  }

  // The FRAM read into a file named without an extension, written back after a fill, and read
  // again: the same file and the same FRAM. A wrong file is refused and leaves the FRAM as it was.
  void framDumpRoundTrip() {
    QVERIFY(startSimulator(false, "orvel-cpu"));
    auto w = makeWindow("ORVEL-2 (V1) CPU", firmwareFor("orvel-cpu", "com", "cpu.hex"));
    connectManually(*w);
    if (QTest::currentTestFailed()) return;
    QVERIFY2(w->session().state().connected.load(), qPrintable(child<QLabel>(*w, "Label1")->text()));
    QTemporaryDir out;
    auto* fillByte = child<QLineEdit>(*w, "Edit1");

    fillByte->setText(QStringLiteral("0x5A"));
    child<QPushButton>(*w, "Button10")->click();
    QCOMPARE(takeBox(*w), QStringLiteral("FRAM успешно заполнена"));
    waitReady(*w);
    if (QTest::currentTestFailed()) return;

    child<QPushButton>(*w, "Button11")->click();  // read into "framdump"
    QVERIFY(chooseFile(*w, out.path(), QStringLiteral("framdump")));
    QCOMPARE(takeBox(*w), QStringLiteral("FRAM успешно прочитана"));
    waitReady(*w);
    if (QTest::currentTestFailed()) return;
    QVERIFY(QFile::exists(out.filePath("framdump.hex")));

    fillByte->setText(QStringLiteral("0x00"));
    child<QPushButton>(*w, "Button10")->click();
    QCOMPARE(takeBox(*w), QStringLiteral("FRAM успешно заполнена"));
    waitReady(*w);
    if (QTest::currentTestFailed()) return;

    child<QPushButton>(*w, "Button12")->click();  // write back from the dump
    QVERIFY(chooseFile(*w, out.path(), QStringLiteral("framdump.hex")));
    QCOMPARE(takeBox(*w), QStringLiteral("FRAM успешно записана"));
    waitReady(*w);
    if (QTest::currentTestFailed()) return;

    child<QPushButton>(*w, "Button11")->click();
    QVERIFY(chooseFile(*w, out.path(), QStringLiteral("again")));
    QCOMPARE(takeBox(*w), QStringLiteral("FRAM успешно прочитана"));
    waitReady(*w);
    if (QTest::currentTestFailed()) return;
    QFile a(out.filePath("framdump.hex")), b(out.filePath("again.hex"));
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    const QByteArray dumped = a.readAll();
    QCOMPARE(b.readAll(), dumped);
    QVERIFY(dumped.contains(":10000000" + QByteArray("5A").repeated(16) + "50\r\n"));

    // Random bytes named ".hex": refused, nothing written.
    {
      QFile wrong(out.filePath("wrong.hex"));
      QVERIFY(wrong.open(QIODevice::WriteOnly));
      QByteArray noise;
      for (int i = 0; i < 512; ++i) noise.append(static_cast<char>((i * 61 + 7) % 256));
      wrong.write(noise);
    }
    child<QPushButton>(*w, "Button12")->click();
    QVERIFY(chooseFile(*w, out.path(), QStringLiteral("wrong.hex")));
    const QString refusal = takeBox(*w);
    QVERIFY2(refusal != QStringLiteral("FRAM успешно записана") && !refusal.isEmpty(), qPrintable(refusal));
    waitReady(*w);
    if (QTest::currentTestFailed()) return;

    child<QPushButton>(*w, "Button3")->click();  // Reset
    QTRY_VERIFY_WITH_TIMEOUT(!w->session().state().sessionActive.load(), kUpdateTimeoutMs);
    w->close();
    w.reset();
    stopSimulator();
    const QByteArray fram = dumpFram(path("state.bin"));
    QCOMPARE(fram.size(), 32768);
    QCOMPARE(fram, QByteArray(32768, '\x5A'));
  }

  // The metrology readout reads "Cancel" while it runs; stopped half way, it leaves no file and
  // no report, and the window is ready for the next step.
  void metrologyStoppedHalfWay() {
    // Each block of the readout takes 150 ms, so that the stop comes well before the end.
    QVERIFY(startSimulator(false, "orvel2m", {"--fault", "delay-ms=150/04"}));
    auto w = makeWindow("ORVEL-2 (V2)", firmwareFor("orvel2m", "com", "orvel2m.mhx"));
    connectManually(*w);
    if (QTest::currentTestFailed()) return;
    QVERIFY2(w->session().state().connected.load(), qPrintable(child<QLabel>(*w, "Label1")->text()));
    child<QToolButton>(*w, "SpeedButton3")->click();
    auto* meter = child<QPushButton>(*w, "btGetMeter");
    QVERIFY(meter->isVisible() && meter->isEnabled());
    QTemporaryDir out;
    meter->click();
    QVERIFY(chooseFile(*w, out.path(), QStringLiteral("meter")));
    SessionState& st = w->session().state();
    QTRY_VERIFY_WITH_TIMEOUT(st.progressPercent.load() >= 25, kUpdateTimeoutMs);
    QVERIFY(st.progressPercent.load() < 90);
    QCOMPARE(meter->text(), QStringLiteral("Cancel"));
    QVERIFY(meter->isEnabled());
    // Meanwhile the other buttons, "задать" and the serial-number field stay disabled.
    for (const char* name : {"Button1", "Button3", "Button4", "Button8", "Edit2"})
      QVERIFY2(!child<QWidget>(*w, name)->isEnabled(), name);
    meter->click();
    waitReady(*w);
    if (QTest::currentTestFailed()) return;
    QTest::qWait(100);
    QVERIFY(w->frontEnd().openWindows().empty());  // no report
    QVERIFY(QDir(out.path()).entryList(QDir::Files).isEmpty());
    QCOMPARE(meter->text(), QStringLiteral("Считать метрологически значимую часть ПО"));
    QVERIFY(meter->isEnabled());
    QVERIFY(st.sessionActive.load());
    w->close();
    w.reset();
    stopSimulator();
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
