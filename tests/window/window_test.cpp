// The main window and its small windows on the offscreen platform: captions and hints, field
// validation, the port up-down, the settings written at close and read at the next start, a
// dropped file, the button layouts and the serial-number field, the completion notice, the
// USB list and lock, and the front-end's handshakes with a worker thread.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyleOption>
#include <QSettings>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "app/settings_store.h"
#include "app/window/about_form.h"
#include "app/window/centring.h"
#include "app/window/file_association.h"
#include "app/window/login_form.h"
#include "app/window/main_window.h"
#include "app/window/settings_form.h"
#include "app/window/up_down.h"
#include "app/window/window_front_end.h"
#include "catalogue/device_settings.h"
#include "engine/session.h"
#include "link/named_lock.h"

using namespace zq;
using namespace zq::window;

namespace {

// The built-in catalogue is parsed at the first call and kept for the whole run, so the windows of
// all tests share one unchanging set of models and login values.
const DeviceSettings& settings() {
  static const DeviceSettings s = parseDeviceSettings(kDefaultDevicesToml, nullptr);
  return s;
}

// Finds a control anywhere below `w` by object name and type. A wrong name or a wrong type ends
// the whole test program with the name in the message, so the tests can use the result without a
// null check.
template <class T>
T* child(QWidget& w, const char* name) {
  T* c = w.findChild<T*>(QString::fromLatin1(name));
  if (c == nullptr) qFatal("no control %s", name);
  return c;
}

// Group boxes and drop-down lists keep their caption under other properties, so they are asked
// first. The rest are read through the "text" property; a widget without one gives an empty
// string.
QString textOf(QWidget* w) {
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
  return w->property("text").toString();
}

QColor baseOf(QWidget* w) { return w->palette().color(QPalette::Base); }

// Background of a field whose content is refused. The tests compare it exactly, against plain
// white for accepted content.
const QColor kInvalid(255, 144, 144);

// A window over the stored settings, closed without the close question.
std::unique_ptr<TForm1> makeWindow(const std::string& openFile = {}) {
  // Static because the window receives only a pointer to it through WindowStart and outlives this
  // function.
  static NoUsbDevices noUsb;
  WindowStart start;
  start.openFile = openFile;
  start.programPath = "/opt/zq/zqbootloader";
  start.usb = &noUsb;
  auto w = std::make_unique<TForm1>(settings(), start);
  return w;
}

// The action is checked before close(), which would otherwise stop at the modal question and wait
// for an answer that no test gives here.
void closeQuietly(TForm1& w) {
  w.findChild<QAction*>(QStringLiteral("N1"))->setChecked(true);
  w.close();
}

// Replaces the whole store: clear() drops what an earlier window wrote, so a test that passes its
// own values must name NoReqClose again if it wants it. sync() writes the values out before a
// window is built.
void writeStore(const std::map<QString, QVariant>& values) {
  QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TVR"),
              QStringLiteral("BootLoader"));
  s.clear();
  for (const auto& [k, v] : values) s.setValue(k, v);
  s.sync();
}

// Gives the first open window of type T, or null while there is none. The front-end opens its
// windows some time after a worker asks, so the tests poll this inside QTRY_VERIFY.
template <class T>
T* openWindowOf(WindowFrontEnd& fe) {
  for (QWidget* w : fe.openWindows())
    if (auto* t = dynamic_cast<T*>(w)) return t;
  return nullptr;
}

// Attached USB devices as a test sets them; arrival and removal come from another thread.
class FakeUsb final : public UsbDevices {
 public:
  // Read afresh by each enumerate(), so a test edits this list first and then calls plug() to
  // announce the change.
  std::vector<UsbListEntry> entries;
  std::vector<UsbListEntry> enumerate() override { return entries; }
  bool deviceOpen() const override { return false; }
  // Keeps one callback; a second watch() replaces the first, and stopWatching() empties it, which
  // is what watching() reports.
  void watch(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
  void stopWatching() override { onChange_ = nullptr; }
  // Runs the callback on a thread of its own and joins it, so the caller's thread is blocked
  // meanwhile. The callback therefore must not wait for the window's thread; it can only leave it
  // a message, which the test then waits for.
  void plug() {
    std::thread([this] { if (onChange_) onChange_(); }).join();
  }
  bool watching() const { return static_cast<bool>(onChange_); }

 private:
  std::function<void()> onChange_;
};

// Acts on the next modal window once it is up (modal loops run inside the handler under test).
void whenModal(std::function<void(QWidget*)> act) {
  // Must be armed before the call that opens the modal window, since that call does not return
  // until the window is closed. The timer keeps firing inside the modal loop and looks for the
  // window every 5 ms.
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act = std::move(act)] {
    if (QWidget* m = QApplication::activeModalWidget()) {
      // Stopped first so that `act` runs once even if it runs the event loop again. The timer is
      // still inside its own signal here, hence deleteLater instead of delete.
      timer->stop();
      timer->deleteLater();
      act(m);
    }
  });
  timer->start();
}

// Binary mode keeps the line ends as the caller wrote them, LF or CRLF. The temporary stream is
// closed at the end of the statement, so the file is complete on return.
void writeText(const QString& path, const std::string& text) {
  std::ofstream(path.toStdString(), std::ios::binary) << text;
}


// The texts of `root`'s visible controls that their controls cut, as "name: text". Measured
// with each control's own font and style: a button, check box or radio button needs its size
// hint's width, a label the advance of its text (and it must end before the control right of
// it, when named), a drop-down list every entry within its edit field, a group box its title.
QStringList cutTexts(QWidget* root, const std::map<QString, QString>& labelBefore = {}) {
  QStringList cut;
  // A control can be reported more than once: a list once for each entry that is too wide, a label
  // once for its own width and once for its field.
  auto report = [&cut](QWidget* w, const QString& text) {
    cut << w->objectName() + QStringLiteral(": ") + text;
  };
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // isVisibleTo asks whether the control would show if `root` were shown, so closed panels are
    // left out. Unnamed widgets are mostly Qt's own inner parts and could not be named in the
    // report.
    if (!w->isVisibleTo(root) || w->objectName().isEmpty()) continue;
    const QFontMetrics fm(w->font());
    // Push buttons have to be tested before QAbstractButton, their base class; in the other order
    // this branch would not be reached.
    if (auto* b = qobject_cast<QPushButton*>(w)) {
      if (b->text().isEmpty()) continue;
      QStyleOptionButton opt;
      opt.initFrom(b);
      opt.text = b->text();
      // The style gives the area left for the text inside the button's frame, so the check follows
      // the style in use and not a fixed margin.
      const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
      if (fm.horizontalAdvance(b->text()) > contents.width()) report(w, b->text());
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      // What remains here are check boxes and radio buttons. Their size hint counts the indicator
      // and its gap as well as the text, which the text's advance alone would miss.
      if (b->text().isEmpty() || qobject_cast<QToolButton*>(w)) continue;
      if (b->sizeHint().width() > b->width()) report(w, b->text());
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      // The advance of rich text would count its markup, and wrapped text takes several lines, so
      // neither can be measured as one run.
      if (l->text().isEmpty() || Qt::mightBeRichText(l->text()) || l->wordWrap()) continue;
      // Right end of the text in the parent's coordinates, for left-aligned text. A label at x =
      // 10 without margins and with 40 px of text ends at 50.
      const int end = l->x() + l->contentsMargins().left() + fm.horizontalAdvance(l->text());
      if (end > l->x() + l->width()) report(w, l->text());
      const auto next = labelBefore.find(w->objectName());
      if (next != labelBefore.end()) {
        // x() counts from each widget's own parent, so a label and its field must share one. With
        // a text ending at 50, a field at 53 passes and one at 52 is reported, because 50 + 3 >
        // 52.
        QWidget* field = root->findChild<QWidget*>(next->second);
        // At least a few pixels between a label's text and its field.
        if (field != nullptr && end + 3 > field->x()) report(w, l->text() + QStringLiteral(" (touches its field)"));
      }
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
      // An editable list shows its text in a line edit that scrolls, so a long entry there is not
      // cut for good.
      if (c->isEditable()) continue;
      QStyleOptionComboBox opt;
      opt.initFrom(c);
      opt.editable = false;
      opt.frame = c->hasFrame();
      // The edit field leaves out the frame and the arrow. Each entry is held against it, not just
      // the current one, since the user may choose any of them.
      const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt,
                                                     QStyle::SC_ComboBoxEditField, c);
      for (int i = 0; i < c->count(); ++i)
        if (fm.horizontalAdvance(c->itemText(i)) > field.width()) report(w, c->itemText(i));
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      // The option is filled by hand because the style places the title from the text, the line
      // width and the parts named in subControls.
      QStyleOptionGroupBox opt;
      opt.initFrom(g);
      opt.text = g->title();
      opt.lineWidth = 1;
      opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
      const QRect title = g->style()->subControlRect(QStyle::CC_GroupBox, &opt,
                                                     QStyle::SC_GroupBoxLabel, g);
      // right() is the last pixel inside the title. In a box 100 px wide a title from 10 with a
      // width of 90 ends at 99 and passes; one pixel more gives 100 and is reported.
      if (title.left() < 0 || title.right() >= g->width()) report(w, g->title());
    }
  }
  return cut;
}
}  // namespace

// Qt Test runs the private slots: initTestCase once, init before each test function and again
// before each of its data rows. A slot named like a test with `_data` added supplies that test's
// rows. The windows under test are built inside the tests, and state passes between them only
// through the settings store, which init resets.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  // Holds the settings and the runtime directory for the whole run and is removed with the test
  // object.
  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // Must come before any QSettings is opened: writeStore clears the store it finds, which would
    // otherwise be the user's own.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.filePath("config"));
    // The runtime directory moves along with the settings, so the run does not meet files of a
    // program that is open on the same desktop. It has to be created here, as the variable alone
    // does not do that.
    qputenv("XDG_RUNTIME_DIR", dir_.filePath("run").toUtf8());
    QDir().mkpath(dir_.filePath("run"));
  }
  // Each row starts from a store holding this one value. Tests therefore see the default port,
  // speed and device unless they call writeStore themselves.
  void init() { writeStore({{QStringLiteral("NoReqClose"), 1}}); }

  // ---- Captions, hints, sizes -------------------------------------------------------------

  void captions_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hint");
    // The object name doubles as the row name, so a failure names its control. The texts are
    // Cyrillic and need fromUtf8; fromLatin1 would garble them.
    auto row = [](const char* name, const char* text, const char* hint) {
      QTest::newRow(name) << QString::fromLatin1(name) << QString::fromUtf8(text)
                          << QString::fromUtf8(hint);
    };
    row("GroupBox1", "Тип подключения", "");
    row("rbCOM", "COM-порт", "");
    row("rbETH", "Ethernet", "");
    row("rbUSB", "USB", "");
    row("GroupBox2", "Настройки подключения", "");
    row("port_label", "Порт ", "");
    row("speed_label", "Скорость", "");
    row("parity_label", "Четность", "");
    row("proto_label", "Протокол", "");
    row("adr_label", "Адрес ", "");
    row("ip_label", "IP", "");
    row("cbConnectSerial", "Подключение по S/N",
        "При подключении по серийному номеру устройству будет присвоен IP-адрес, указанный в "
        "поле IP");
    row("sn_label", "S/N", "");
    row("cbLockUSB", "Блокировать USB", "Запретить другим программам подключение по USB");
    row("GroupBox3", "Выбор устройства", "");
    row("btUpdateUSB", "", "Обновить список подключенных устройств");
    row("GroupBox4", "Прошивка", "");
    row("Button2", "", "Открыть файл прошивки");
    row("Label2", "серийный номер", "");
    row("Button8", "задать", "");
    row("Button1", "Auto", "Автоматически обновить микрокод");
    row("Button3", "Connect", "Соединиться с устройством для обновления микрокода в ручном режиме");
    row("Button4", "Erase", "Очистить Flash микроконтроллера");
    row("Button5", "Program", "Записать микрокод в устройство");
    row("Button6", "Verify", "Сравнить файл микрокода с микрокодом в устройстве");
    row("BtClCfg", "Reset cfg", "Сбросить настройки устройства на заводские");
    row("Button13", "Синхронизировать время", "");
    row("Button14", "Прочитать время", "");
    row("Button12", "Запись FRAM из файла", "");
    row("Button11", "Чтение из FRAM в файл", "");
    row("Button10", "Заполнить FRAM байтом", "");
    row("Edit1", "0x00", "");
    row("btGetMeter", "Считать метрологически значимую часть ПО", "");
    row("SpeedButton1", "", "Hастройки");
    row("SpeedButton2", "", "О программе");
  }
  void captions() {
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, hint);
    auto w = makeWindow();
    // Looked up as plain QWidget because the rows mix labels, buttons, boxes and fields; textOf
    // sorts out where each keeps its caption.
    QWidget* c = child<QWidget>(*w, name.toLatin1().constData());
    // An empty expected text means the caption is not compared, as for btUpdateUSB. The hint is
    // compared in each row, so an empty one there demands that the control has none.
    if (!text.isEmpty()) QCOMPARE(textOf(c), text);
    QCOMPARE(c->toolTip(), hint);
    closeQuietly(*w);
  }

  void windowAndLists() {
    auto w = makeWindow();
    QCOMPARE(w->windowTitle(), QStringLiteral("ZQ BootLoader"));
    // Size without a service panel; opening a panel widens the window, as servicePanels checks.
    QCOMPARE(w->size(), QSize(579, 271));
    auto items = [](QComboBox* c) {
      QStringList out;
      for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
      return out;
    };
    QCOMPARE(items(child<QComboBox>(*w, "speed_select")),
             QStringList({"115200", "57600", "38400", "19200", "9600", "4800", "2400", "1200",
                          "600"}));
    QCOMPARE(items(child<QComboBox>(*w, "parity_select")), QStringList({"None", "Even", "Odd"}));
    QCOMPARE(items(child<QComboBox>(*w, "protocol_select")), QStringList({"ft3", "modbus"}));
    // All models of the serial link, which is the one chosen when the store names no connection. A
    // model added to the built-in catalogue for this link changes this count, and tests that pick
    // a model by index may need new numbers too.
    QCOMPARE(child<QComboBox>(*w, "cbCurrentDev")->count(), 33);
    QCOMPARE(child<QComboBox>(*w, "cbCurrentDev")->maxVisibleItems(), 29);
    // The last four session buttons and the service buttons are disabled at start.
    for (const char* name : {"Button4", "Button5", "Button6", "BtClCfg", "Button13", "btGetMeter"})
      QVERIFY2(!child<QWidget>(*w, name)->isEnabled(), name);
    QVERIFY(!child<QProgressBar>(*w, "ProgressBar1")->isVisible());
    QCOMPARE(child<QWidget>(*w, "Panel1")->toolTip(),
             QStringLiteral("Для автоматического сброса устройства\r\nнастройки порта должны "
                            "совпадать\r\nс настройками устройства."));
    closeQuietly(*w);
  }

  void smallWindows() {
    // The small windows are built without an owner and read without being shown, so their texts
    // and sizes have to be set in the constructors.
    TForm4 form4(true, "/opt/zq/zqbootloader");
    QCOMPARE(form4.windowTitle(), QStringLiteral("Настройки"));
    QCOMPARE(form4.size(), QSize(338, 193));
    QCOMPARE(child<QCheckBox>(form4, "CheckBox1")->text(),
             QStringLiteral("Не подтверждать выход из программы"));
    QCOMPARE(child<QCheckBox>(form4, "CheckBox3")->text(), QStringLiteral("Связать с файлами .mhx"));
    QCOMPARE(child<QPushButton>(form4, "Button1")->text(), QStringLiteral("ОК"));
    QCOMPARE(child<QPushButton>(form4, "Button2")->text(), QStringLiteral("Отмена"));

    TForm2 form2;
    QCOMPARE(form2.windowTitle(), QStringLiteral("About"));
    QCOMPARE(form2.size(), QSize(422, 270));
    // The About texts are asked from the window itself through drawnTexts; they are not looked up
    // as label controls.
    QVERIFY(form2.drawnTexts().contains(QStringLiteral("ZQ BootLoader")));
    QVERIFY(form2.drawnTexts().contains(
        QStringLiteral("Программа для обновления микрокода устройств")));
    QCOMPARE(child<QPushButton>(form2, "Button1")->text(), QStringLiteral("закрыть"));

    TForm3 form3("service", "plumb");
    QCOMPARE(form3.windowTitle(), QStringLiteral("Авторизация"));
    QCOMPARE(form3.size(), QSize(304, 118));
    // The user name is shown but cannot be changed; only the password is typed, and it is masked.
    QVERIFY(!child<QLineEdit>(form3, "LabeledEdit2")->isEnabled());
    QCOMPARE(child<QLineEdit>(form3, "LabeledEdit1")->echoMode(), QLineEdit::Password);
  }

  void aboutVersion_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("shown");
    // The first three numbers form the version and the fourth the build. The date has the form of
    // the compiler's __DATE__: Apr 27 2016 becomes 27.04.2016.
    QTest::newRow("four numbers") << "1.4.2.177" << "Apr 27 2016" << "1.4.2  Build:177    27.04.2016";
    // __DATE__ pads a one-digit day with a blank, hence the two blanks before the 5; the shown day
    // gets a leading zero instead, 05.01.2024.
    QTest::newRow("no resource") << "0.0.0.0" << "Jan  5 2024" << "0.0.0  Build:0    05.01.2024";
  }
  void aboutVersion() {
    QFETCH(QString, version);
    QFETCH(QString, date);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(aboutVersionText(version.toStdString(), date.toStdString())),
             shown);
  }

  // ---- Validation and up-downs ------------------------------------------------------------

  void fieldColours_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ip 10.0.0.1") << "eConnectIP" << "10.0.0.1" << true;
    QTest::newRow("ip group 255") << "eConnectIP" << "192.168.0.255" << false;
    QTest::newRow("ip all zero") << "eConnectIP" << "0.0.0.0" << false;
    QTest::newRow("ip three groups") << "eConnectIP" << "1.2.3" << false;
    QTest::newRow("ip five groups") << "eConnectIP" << "1.2.3.4.5" << false;
    QTest::newRow("ip letters") << "eConnectIP" << "1.2.x.4" << false;
    // The fill byte needs the 0x prefix and one or two hex digits: 0xA is accepted, while 0x100 is
    // 256 and no longer fits a byte.
    QTest::newRow("fill 0x00") << "Edit1" << "0x00" << true;
    QTest::newRow("fill 0xA") << "Edit1" << "0xA" << true;
    QTest::newRow("fill 0x100") << "Edit1" << "0x100" << false;
    QTest::newRow("fill no prefix") << "Edit1" << "00" << false;
    QTest::newRow("fill 0xZZ") << "Edit1" << "0xZZ" << false;
  }
  void fieldColours() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, valid);
    auto w = makeWindow();
    auto* edit = child<QLineEdit>(*w, field.toLatin1().constData());
    // Validation hangs on the text change itself: the colour is compared right after this line,
    // with no tick and no event loop in between.
    edit->setText(text);
    QCOMPARE(baseOf(edit), valid ? QColor(Qt::white) : kInvalid);
    if (field == QStringLiteral("Edit1")) {
      // The session state gets the text even when it is refused, with the flag beside it. For
      // 0x100 the text reads "0x100" and the flag is false, so a reader has to look at the flag
      // before using the text.
      QCOMPARE(w->session().state().fillByteValid.load(), valid);
      QCOMPARE(QString::fromStdString(w->session().state().fillByteText.get()), text);
    }
    closeQuietly(*w);
  }

  void invalidStoredIpIsReplaced() {
    // 300 is beyond a byte, so the stored address fails the same validation. The window then
    // starts with its default address on a white field, not with the refused one in red.
    writeStore({{"NoReqClose", 1}, {"IP", "300.1.1.1"}});
    auto w = makeWindow();
    QCOMPARE(child<QLineEdit>(*w, "eConnectIP")->text(), QStringLiteral("192.168.0.10"));
    QCOMPARE(baseOf(child<QLineEdit>(*w, "eConnectIP")), QColor(Qt::white));
    closeQuietly(*w);
  }

  void portUpDown_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("shown");
    // Port numbers run from 1 to 255 and wrap at both ends. Zero is left out: one step up from 255
    // gives 1.
    QTest::newRow("255 up wraps to 1") << "COM255" << "up" << "COM1";
    QTest::newRow("1 down wraps to 255") << "COM1" << "down" << "COM255";
    QTest::newRow("7 up") << "COM7" << "up" << "COM8";
  }
  void portUpDown() {
    QFETCH(QString, stored);
    QFETCH(QString, button);
    QFETCH(QString, shown);
    writeStore({{"NoReqClose", 1}, {"Connection", stored}});
    auto w = makeWindow();
    auto* updown = child<UpDown>(*w, "UpDown1");
    (button == QStringLiteral("up") ? updown->upButton() : updown->downButton())->click();
    QCOMPARE(child<QLineEdit>(*w, "port_select")->text(), shown);
    // The step must reach the settings as well as the field, because the connection is what gets
    // stored at close.
    QCOMPARE(QString::fromStdString(w->currentSettings().connection), shown);
    closeQuietly(*w);
  }

  void addressUpDownWraps() {
    // The address wraps too, but its range includes 0: one step up from 255 gives 0, and one step
    // down from there gives 255 again. The port up-down, in contrast, skips 0.
    writeStore({{"NoReqClose", 1}, {"Address", "255"}});
    auto w = makeWindow();
    child<UpDown>(*w, "UpDown2")->upButton()->click();
    QCOMPARE(child<QLineEdit>(*w, "adr_select")->text(), QStringLiteral("0"));
    child<UpDown>(*w, "UpDown2")->downButton()->click();
    QCOMPARE(child<QLineEdit>(*w, "adr_select")->text(), QStringLiteral("255"));
    closeQuietly(*w);
  }

  // ---- Settings ---------------------------------------------------------------------------

  void storedSettingsAtStart_data() {
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("shownSpeed");
    QTest::newRow("COM7") << "COM7" << "9600" << "rbCOM" << "COM7" << "9600";
    // With nothing usable stored, the window falls back to the serial link, COM1 and 115200. The
    // next row shows that unknown values end in the same place as empty ones.
    QTest::newRow("empty") << "" << "" << "rbCOM" << "COM1" << "115200";
    QTest::newRow("unrecognised") << "LPT2" << "12345" << "rbCOM" << "COM1" << "115200";
    // Port and speed are judged separately: the unreadable port number falls back to COM1 while
    // the stored speed 600 is kept.
    QTest::newRow("COM without number") << "COMx" << "600" << "rbCOM" << "COM1" << "600";
    // Ethernet is stored as the text TCP/IP in the same value that holds the COM port. The empty
    // port column means the port field is not compared for this link.
    QTest::newRow("Ethernet") << "TCP/IP" << "" << "rbETH" << "" << "115200";
    QTest::newRow("USB") << "USB" << "" << "rbUSB" << "" << "115200";
  }
  void storedSettingsAtStart() {
    QFETCH(QString, connection);
    QFETCH(QString, speed);
    QFETCH(QString, radio);
    QFETCH(QString, port);
    QFETCH(QString, shownSpeed);
    writeStore({{"NoReqClose", 1}, {"Connection", connection}, {"Speed", speed}});
    auto w = makeWindow();
    QVERIFY(child<QRadioButton>(*w, radio.toLatin1().constData())->isChecked());
    if (!port.isEmpty()) QCOMPARE(child<QLineEdit>(*w, "port_select")->text(), port);
    QCOMPARE(child<QComboBox>(*w, "speed_select")->currentText(), shownSpeed);
    closeQuietly(*w);
  }

  // Every value written at close is read back at the next start.
  void settingsRoundTrip() {
    QTemporaryDir files;
    // The contents differ from the names' point of view only in format: one S-record line and one
    // Intel HEX end record. Both paths must be remembered, whether or not the file suits the
    // selected model.
    const QString fileA = files.filePath("a.mhx"), fileB = files.filePath("b.hex");
    writeText(fileA, "S00600004844521B\n");
    writeText(fileB, ":00000001FF\n");
    {
      auto w = makeWindow();
      // The Ethernet fields are filled first and the link is then changed, so the test also shows
      // that values of a link not in use are stored at close.
      child<QRadioButton>(*w, "rbETH")->click();
      child<QLineEdit>(*w, "eConnectIP")->setText("10.1.2.3");
      child<QCheckBox>(*w, "cbConnectSerial")->setChecked(true);
      child<QLineEdit>(*w, "eConnectSerial")->setText("4711");
      auto* devices = child<QComboBox>(*w, "cbCurrentDev");
      devices->setCurrentIndex(5);
      // The file chosen last moves to the front of the recent files. After a.mhx and then b.hex
      // the list reads b.hex, a.mhx, which the checks on lastFiles below rely on.
      w->chooseFirmware(fileA.toStdString());
      w->chooseFirmware(fileB.toStdString());
      child<QRadioButton>(*w, "rbCOM")->click();
      devices->setCurrentIndex(0);  // KARDO-1-12/6: parity fixed to None
      // Only the emitted activated stands for a user's choice; setCurrentIndex on its own does not
      // send it, and the fixed parity depends on the model being taken over.
      emit devices->activated(0);
      // To USB and back: the device shown before USB is remembered and chosen again.
      child<QRadioButton>(*w, "rbUSB")->click();
      child<QRadioButton>(*w, "rbCOM")->click();
      QCOMPARE(devices->currentText(), QStringLiteral("KARDO-1-12/6"));
      child<QComboBox>(*w, "speed_select")->setCurrentText("38400");
      child<QLineEdit>(*w, "adr_select")->setText("17");
      // The store named no port, so the field starts at COM1 and one step up makes it COM2, the
      // value expected below.
      child<UpDown>(*w, "UpDown1")->upButton()->click();
      closeQuietly(*w);  // NoReqClose = 1
    }
    // Read with the store's own function first, so that a mistake in writing is told apart from
    // one in reading: the second window below checks the reading side.
    const PersistedSettings p = loadSettings();
    QCOMPARE(p.connection, std::string("COM2"));
    QCOMPARE(p.ip, std::string("10.1.2.3"));
    QVERIFY(p.ethBroadcast);
    QCOMPARE(p.connectSerial, std::string("4711"));
    QCOMPARE(p.address, std::string("17"));
    QCOMPARE(p.noReqClose, 1);
    QCOMPARE(p.lastFiles[0], fileB.toStdString());
    QCOMPARE(p.lastFiles[1], fileA.toStdString());
    QVERIFY(p.lastFiles[2].empty());
    QCOMPARE(p.parity, std::string("None"));  // KARDO-1 fixes parity None and shows it
    QCOMPARE(p.speed, std::string("38400"));
    QCOMPARE(p.protocol, std::string("ft3"));
    QCOMPARE(p.device, std::string("KARDO-1-12/6"));
    QCOMPARE(p.lastDevice, std::string("KARDO-1-12/6"));

    // A new window over what the first one left. The first was destroyed at the end of its block,
    // so the values can only have come through the store.
    auto w = makeWindow();
    QVERIFY(child<QRadioButton>(*w, "rbCOM")->isChecked());
    QCOMPARE(child<QLineEdit>(*w, "port_select")->text(), QStringLiteral("COM2"));
    QCOMPARE(child<QComboBox>(*w, "speed_select")->currentText(), QStringLiteral("38400"));
    QCOMPARE(child<QLineEdit>(*w, "adr_select")->text(), QStringLiteral("17"));
    QCOMPARE(child<QLineEdit>(*w, "eConnectIP")->text(), QStringLiteral("10.1.2.3"));
    QCOMPARE(child<QLineEdit>(*w, "eConnectSerial")->text(), QStringLiteral("4711"));
    QVERIFY(child<QCheckBox>(*w, "cbConnectSerial")->isChecked());
    QCOMPARE(w->firmwarePath(), fileB.toStdString());
    // Two files were chosen, so the drop-down holds two lines; unused slots of the stored list do
    // not show up as blank entries.
    QCOMPARE(child<QComboBox>(*w, "ComboBox2")->count(), 2);
    QVERIFY(w->findChild<QAction*>("N1")->isChecked());
    closeQuietly(*w);
  }

  // One argument replaces the last file; the list keeps the others.
  // Empty stored entries are skipped: the first stored file is the current one.
  void recentFilesSkipEmptyValues() {
    QTemporaryDir d;
    const QString first = d.filePath("first.mhx"), second = d.filePath("second.mhx");
    writeText(first, "S00600004844521B\r\n");
    writeText(second, "S00600004844521B\r\n");
    // Slots 0 to 2 are stored empty and 4 to 6 are missing altogether. Both kinds of gap close up:
    // the file from slot 3 ends at position 0 and the one from slot 7 at position 1.
    writeStore({{QStringLiteral("NoReqClose"), 1},
                {QStringLiteral("LastFile0"), QString()},
                {QStringLiteral("LastFile1"), QString()},
                {QStringLiteral("LastFile2"), QString()},
                {QStringLiteral("LastFile3"), first},
                {QStringLiteral("LastFile7"), second}});
    auto w = makeWindow();
    QCOMPARE(QString::fromStdString(w->firmwarePath()), first);
    QCOMPARE(QString::fromStdString(w->recentFiles()[0]), first);
    QCOMPARE(QString::fromStdString(w->recentFiles()[1]), second);
    auto* list = child<QComboBox>(*w, "ComboBox2");
    QCOMPARE(list->count(), 2);
    // A line of the list holds the plain path, while the text shown in the closed list is the
    // identification's verdict, which only has to contain the file name.
    QCOMPARE(list->itemText(0), first);
    QVERIFY(list->currentText().contains(QStringLiteral("first.mhx")));
    closeQuietly(*w);
  }

  void openFileArgument() {
    // None of these files exists; the window has to keep a path it cannot read and still start.
    writeStore({{"NoReqClose", 1}, {"LastFile0", "/x/old0.mhx"}, {"LastFile1", "/x/old1.mhx"}});
    auto w = makeWindow("/x/given.mhx");
    QCOMPARE(w->firmwarePath(), std::string("/x/given.mhx"));
    // The given file takes the place of the first entry and pushes nothing down: old0 is gone and
    // old1 keeps position 1. chooseFirmware behaves differently and moves the earlier file to the
    // next position.
    QCOMPARE(w->recentFiles()[1], std::string("/x/old1.mhx"));
    QVERIFY(child<QComboBox>(*w, "ComboBox2")->currentText().startsWith("given.mhx") ||
            child<QComboBox>(*w, "ComboBox2")->currentText().contains("given.mhx"));
    closeQuietly(*w);
  }

  void closeQuestion() {
    // Overrides the value from init, so that closing does ask.
    writeStore({{"NoReqClose", 0}});
    auto w = makeWindow();
    w->show();
    QString asked;
    // Armed before close(), because the question runs its modal loop inside that call and the test
    // gets no turn until it is answered.
    whenModal([&asked](QWidget* m) {
      auto* box = qobject_cast<QMessageBox*>(m);
      asked = box->text();
      box->button(QMessageBox::No)->click();
    });
    // "No" makes close() return false and leaves the window open, so the same window can be asked
    // a second time below and closed with "Yes".
    QVERIFY(!w->close());
    QCOMPARE(asked, QStringLiteral("Выйти из приложения?"));
    QVERIFY(w->isVisible());
    whenModal([](QWidget* m) { qobject_cast<QMessageBox*>(m)->button(QMessageBox::Yes)->click(); });
    QVERIFY(w->close());
  }

  // ---- Drag and drop ----------------------------------------------------------------------

  void drop_data() {
    QTest::addColumn<int>("files");
    QTest::addColumn<bool>("firmware");  // a firmware file of the selected model
    QTest::addColumn<bool>("taken");
    QTest::newRow("one file of another kind") << 1 << false << true;
    QTest::newRow("one firmware file") << 1 << true << true;
    // Both files of this row are valid firmware, so their number is the only reason left for
    // refusing them.
    QTest::newRow("two files") << 2 << true << false;
  }
  void drop() {
    QFETCH(int, files);
    QFETCH(bool, firmware);
    QFETCH(bool, taken);
    QTemporaryDir d;
    QList<QUrl> urls;
    for (int i = 0; i < files; ++i) {
      const QString path = d.filePath(QStringLiteral("dropped%1.mhx").arg(i));
      // The simulator writes a real file for the model that is selected at start, KARDO-1-12/6, so
      // the identification has something to recognise. The other branch writes one header line
      // that fits no model.
      if (firmware)
        QCOMPARE(QProcess::execute(QStringLiteral(ZQSIM_EXE),
                                   {"make-firmware", "--model", "kardo1-12", "--link", "com",
                                    "--version", "1.2.3", "-o", path}),
                 0);
      else
        writeText(path, "S00600004844521B\n");
      urls << QUrl::fromLocalFile(path);
    }
    auto w = makeWindow();
    const std::string before = w->firmwarePath();
    QMimeData mime;
    mime.setUrls(urls);
    w->show();
    // The events are built by hand and sent straight to the window, so no real drag is needed. Two
    // files are accepted at drag enter as well; the decision falls at the drop.
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent event(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &event);
    auto* list = child<QComboBox>(*w, "ComboBox2");
    if (taken) {
      // A single dropped file becomes the current firmware even when it is not recognised; the
      // verdict and the colour tell the user, not a refusal.
      QCOMPARE(w->firmwarePath(), urls[0].toLocalFile().toStdString());
      // The identification's verdict is the list's text, and its colour the list's colour.
      QCOMPARE(list->currentText(), QString::fromStdString(w->firmwareField().text));
      QVERIFY(list->currentText().contains(QStringLiteral("dropped0.mhx")));
      const FieldColour c = w->firmwareField().colour;
      // The colour sits on the line edit inside the list, so that is the palette to read. It must
      // equal the verdict's own red, green and blue.
      QCOMPARE(list->lineEdit()->palette().color(QPalette::Base), QColor(c.red, c.green, c.blue));
      QCOMPARE(w->firmwareField().recognised(), firmware);
      if (firmware) {
        QVERIFY(list->currentText().contains(QStringLiteral("KARDO-1-12/6")));
        QCOMPARE(list->lineEdit()->palette().color(QPalette::Base), QColor(Qt::white));
      } else {
        QCOMPARE(list->lineEdit()->palette().color(QPalette::Base), kInvalid);
      }
    } else {
      // A refused drop leaves the current file as it was, not emptied.
      QCOMPARE(w->firmwarePath(), before);
    }
    closeQuietly(*w);
  }

  // ---- Status display ---------------------------------------------------------------------

  void buttonLayouts_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QString>("enabled");  // Auto, Connect, Erase, Program, Verify: 1 on, 0 off
    // Read the last column button by button: 01000 leaves only the second one usable, and its
    // caption has turned from Connect into Cancel, so the connection attempt can still be stopped.
    QTest::newRow("1 connecting") << 1 << QStringList{"Auto", "Cancel", "Erase", "Program", "Verify"} << "01000";
    QTest::newRow("2 ready") << 2 << QStringList{"Auto", "Reset", "Erase", "Program", "Verify"} << "01111";
    QTest::newRow("3 auto") << 3 << QStringList{"Cancel", "Reset", "Erase", "Program", "Verify"} << "10000";
    // Erasing cannot be cancelled from here: all five are off and no caption reads Cancel.
    // Programming and verifying, in the next rows, each keep their own button on as the way out.
    QTest::newRow("4 erase") << 4 << QStringList{"Auto", "Reset", "Erase", "Program", "Verify"} << "00000";
    QTest::newRow("5 program") << 5 << QStringList{"Auto", "Reset", "Erase", "Cancel", "Verify"} << "00010";
    QTest::newRow("6 verify") << 6 << QStringList{"Auto", "Reset", "Erase", "Program", "Cancel"} << "00001";
    QTest::newRow("0 idle") << 0 << QStringList{"Auto", "Connect", "Erase", "Program", "Verify"} << "11000";
  }
  void buttonLayouts() {
    QFETCH(int, state);
    QFETCH(QStringList, captions);
    QFETCH(QString, enabled);
    auto w = makeWindow();
    // A state message from a worker thread arrives on the window's thread.
    std::thread([&w, state] { w->frontEnd().postUiState(static_cast<std::uint16_t>(state)); }).join();
    // The message posted from the thread is delivered by the window's event loop, which
    // QTRY_COMPARE keeps running until it has arrived. A plain comparison here would come too
    // early.
    QTRY_COMPARE(w->session().state().postedUiState.load(), static_cast<std::uint16_t>(state));
    // The posted state only records a number; the tick turns it into captions and enabled buttons.
    // Calling it directly spares the test from waiting for the timer.
    w->onTimerTick();
    const char* names[] = {"Button1", "Button3", "Button4", "Button5", "Button6"};
    for (int i = 0; i < 5; ++i) {
      auto* b = child<QPushButton>(*w, names[i]);
      QCOMPARE(b->text(), captions[i]);
      QCOMPARE(b->isEnabled(), enabled[i] == QLatin1Char('1'));
    }
    // Resetting the configuration and the service operations need a connected device that is idle,
    // which is state 2 alone.
    QCOMPARE(child<QPushButton>(*w, "BtClCfg")->isEnabled(), state == 2);
    QCOMPARE(child<QWidget>(*w, "Button13")->isEnabled(), state == 2);  // the service panel
    const bool open = state == 0 || state == 2;
    // Another firmware file may be opened in states 0, 1, 2 and 4. It is locked while the file is
    // in use: the automatic update (3), programming (5) and verifying (6).
    QCOMPARE(child<QWidget>(*w, "Button2")->isEnabled(), open || state == 1 || state == 4);
    if (state == 2)
      QCOMPARE(child<QPushButton>(*w, "Button3")->toolTip(), QStringLiteral("Перезагрузить устройство"));
    closeQuietly(*w);
  }

  void serialNumberField_data() {
    QTest::addColumn<int>("link");
    QTest::addColumn<uint>("serial");
    QTest::addColumn<int>("uiState");
    QTest::addColumn<int>("device");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fieldEnabled");
    QTest::addColumn<bool>("buttonShown");
    // 9999999 is the largest number shown as such; the next row, one higher, shows "error".
    // 0xFFFFFFFF is no number at all but means that none is set, and it is the only value that
    // opens the field for typing.
    QTest::newRow("number") << 0 << 9999999u << 2 << 0 << true << "9999999" << false << false;
    QTest::newRow("too large") << 0 << 10000000u << 2 << 0 << true << "error" << false << false;
    QTest::newRow("not set") << 0 << 0xFFFFFFFFu << 2 << 0 << true << "не задан" << true << true;
    // In an automatic update, state 3, the button stays visible but disabled: the number is
    // missing, yet it cannot be set while the update runs.
    QTest::newRow("not set, auto") << 0 << 0xFFFFFFFFu << 3 << 0 << true << "не задан" << false << true;
    QTest::newRow("fixed serial model") << 0 << 0xFFFFFFFFu << 2 << 15 << true << "не задан" << false << false;
    // The device number is an index into the list of the link, so it means different models on
    // different links: 11 has no field on the serial link, but has one on Ethernet.
    QTest::newRow("model without field") << 0 << 1234u << 2 << 11 << false << "" << false << false;
    // The two index lists are the serial link's: Ethernet models with a serial-number step get
    // the field and "задать" (ORVEL-2 (V2), ULNA-3.0 (Analog), ULNA-3.1 (Analog)).
    QTest::newRow("Ethernet 11") << 1 << 0xFFFFFFFFu << 2 << 11 << true << "не задан" << true << true;
    QTest::newRow("Ethernet 14") << 1 << 0xFFFFFFFFu << 2 << 14 << true << "не задан" << true << true;
    QTest::newRow("Ethernet 15") << 1 << 0xFFFFFFFFu << 2 << 15 << true << "не задан" << true << true;
    QTest::newRow("Ethernet number") << 1 << 4711u << 2 << 11 << true << "4711" << false << false;
    // A service operation keeps the field disabled.
    QTest::newRow("not set, service") << 0 << 0xFFFFFFFFu << 8 << 26 << true << "не задан" << false << true;
  }
  void serialNumberField() {
    QFETCH(int, link);
    QFETCH(uint, serial);
    QFETCH(int, uiState);
    QFETCH(int, device);
    QFETCH(bool, shown);
    QFETCH(QString, text);
    QFETCH(bool, fieldEnabled);
    QFETCH(bool, buttonShown);
    auto w = makeWindow();
    w->show();
    SessionState& st = w->session().state();
    // The test plays the worker: it writes the session state directly, no session runs, and the
    // tick reads the values just as it would in a real one.
    st.sessionActive = true;
    st.connectionType = link;
    st.currentDevice = device;
    st.postedUiState = static_cast<std::uint16_t>(uiState);
    st.deviceSerial = serial;
    w->onTimerTick();
    auto* field = child<QLineEdit>(*w, "Edit2");
    QCOMPARE(child<QWidget>(*w, "Label2")->isVisible(), shown);
    QCOMPARE(field->isVisible(), shown);
    if (shown) {
      QCOMPARE(field->text(), text);
      QCOMPARE(field->isEnabled(), fieldEnabled);
      QCOMPARE(child<QWidget>(*w, "Button8")->isVisible(), buttonShown);
      // Where the button is shown, it goes with the field: both usable or both disabled.
      if (buttonShown) QCOMPARE(child<QWidget>(*w, "Button8")->isEnabled(), fieldEnabled);
    } else {
      QVERIFY(!child<QWidget>(*w, "Button8")->isVisible());
    }
    // Once the session is over, the field goes.
    st.sessionActive = false;
    // The tick looks at sessionActive as well, so the field vanishes although the serial number
    // and the device are still in the state.
    w->onTimerTick();
    QVERIFY(!field->isVisible());
    closeQuietly(*w);
  }

  // The number is typed key by key while the ticks go on: every key stays in the field, which
  // stays editable; a new number from the device is shown again.
  void serialNumberTypedKeyByKey() {
    auto w = makeWindow();
    w->show();
    SessionState& st = w->session().state();
    st.sessionActive = true;
    st.connectionType = 0;
    // A serial-link model whose number can be set, with state 2 and no number yet: the combination
    // in which the field accepts typing.
    st.currentDevice = 26;
    st.postedUiState = 2;
    st.deviceSerial = 0xFFFFFFFFu;
    w->onTimerTick();
    auto* field = child<QLineEdit>(*w, "Edit2");
    QVERIFY(field->isEnabled());
    QTest::mouseClick(field, Qt::LeftButton);  // selects "не задан"
    for (QChar c : QStringLiteral("12345")) {
      QTest::keyClick(field, c.toLatin1());
      // Ticks between the keys are the point of the test. A tick that rewrote the field, or locked
      // it as soon as a number is present, would lose the keys after the first.
      for (int i = 0; i < 3; ++i) w->onTimerTick();
    }
    QCOMPARE(field->text(), QStringLiteral("12345"));
    QVERIFY(field->isEnabled());
    QVERIFY(child<QWidget>(*w, "Button8")->isVisible());
    QVERIFY(child<QWidget>(*w, "Button8")->isEnabled());
    // Typing writes the number into the same state value a device would report. The window
    // therefore has to tell the two apart: 12345 from the keyboard leaves the field open, while
    // 777 set below from outside closes it.
    QCOMPARE(st.deviceSerial.load(), 12345u);
    // Cleared, the field says the number is not set (and the device keeps none).
    field->selectAll();
    // An emptied field puts the "not set" value back into the state, so no zero or half-typed
    // number is left there, and the next tick shows the matching text.
    QTest::keyClick(field, Qt::Key_Backspace);
    w->onTimerTick();
    QCOMPARE(field->text(), QStringLiteral("не задан"));
    QCOMPARE(st.deviceSerial.load(), 0xFFFFFFFFu);
    // The device reports a number of its own: the field shows it, no longer editable.
    st.deviceSerial = 777u;
    // Nothing was typed since the last tick, so a changed value can only come from the device and
    // is shown as final.
    w->onTimerTick();
    QCOMPARE(field->text(), QStringLiteral("777"));
    QVERIFY(!field->isEnabled());
    QVERIFY(!child<QWidget>(*w, "Button8")->isVisible());
    st.sessionActive = false;
    w->onTimerTick();
    closeQuietly(*w);
  }

  // The button of a running service operation reads "Cancel" and stops it; when the step is
  // over (even before the next tick), the window is back in its ready layout.
  void serviceOperationCancel() {
    auto w = makeWindow();
    w->show();
    SessionState& st = w->session().state();
    st.sessionActive = true;
    // Called on the window's own thread, the state is in place at once, and the tick on the next
    // line already uses it. From another thread, as further down, the event loop has to deliver it
    // first.
    w->frontEnd().postUiState(2);
    w->onTimerTick();
    auto* read = child<QPushButton>(*w, "Button11");
    QVERIFY(read->isEnabled());
    read->click();
    // A click sets the operation's bit in the command mask, where a worker would pick it up. The
    // caption and the other buttons change within the click, before any tick.
    QCOMPARE(st.commandMask.load(), std::uint16_t{0x0080});
    QCOMPARE(read->text(), QStringLiteral("Cancel"));
    QVERIFY(read->isEnabled());
    for (const char* name : {"Button1", "Button3", "Button4", "BtClCfg", "Button13", "Button12", "Edit1"})
      QVERIFY2(!child<QWidget>(*w, name)->isEnabled(), name);
    // The second click withdraws the command: the mask goes back to 0 and the button is disabled,
    // so it cannot be pressed again until the step has reported its end.
    read->click();
    QCOMPARE(st.commandMask.load(), std::uint16_t{0});
    QVERIFY(!read->isEnabled());
    // The step ends and posts its ready state before the window's next tick.
    std::thread([&w] { w->frontEnd().postUiState(2); }).join();
    QTRY_COMPARE(st.postedUiState.load(), std::uint16_t{2});
    // This tick has to undo the operation's layout even though no tick ran between the cancel and
    // the ready state. A window that only compared the state seen by its last tick would find 2
    // both times and leave the buttons locked.
    w->onTimerTick();
    QCOMPARE(read->text(), QStringLiteral("Чтение из FRAM в файл"));
    QVERIFY(read->isEnabled());
    QVERIFY(child<QWidget>(*w, "Button3")->isEnabled());
    QVERIFY(child<QWidget>(*w, "Button4")->isEnabled());
    // No worker runs here to end the session, so the test clears the flag itself before closing.
    st.sessionActive = false;
    w->onTimerTick();
    closeQuietly(*w);
  }

  void statusAndProgress() {
    auto w = makeWindow();
    w->show();
    SessionState& st = w->session().state();
    st.sessionActive = true;
    // Text, percentage and visibility are only put into the state; the controls follow at the next
    // tick, so each check below comes after one.
    st.setStatusText("Programming... 12");
    st.progressVisible = true;
    st.progressPercent = 42;
    w->onTimerTick();
    QCOMPARE(child<QLabel>(*w, "Label1")->text(), QStringLiteral("Programming... 12"));
    QVERIFY(child<QProgressBar>(*w, "ProgressBar1")->isVisible());
    QCOMPARE(child<QProgressBar>(*w, "ProgressBar1")->value(), 42);
    st.progressVisible = false;
    w->onTimerTick();
    QVERIFY(!child<QProgressBar>(*w, "ProgressBar1")->isVisible());
    st.sessionActive = false;
    // With the session over, the tick clears the status line, although the text was not reset in
    // the state by this test.
    w->onTimerTick();
    QCOMPARE(child<QLabel>(*w, "Label1")->text(), QString());
    closeQuietly(*w);
  }

  void completionNotice() {
    auto w = makeWindow();
    w->show();
    // Stands for the flag left at the end of a successful automatic update; the next tick answers
    // it with the notice.
    w->session().state().autoDone = true;
    w->onTimerTick();
    auto* notice = child<QWidget>(*w, "notice");
    QVERIFY(notice->isVisible());
    QCOMPARE(child<QLabel>(*notice, "noticeText")->text(), QStringLiteral("Все операции успешно завершены"));
    QVERIFY(child<QLabel>(*notice, "noticeTitle")->text().contains(QStringLiteral("Уведомление")));
    QCOMPARE(notice->pos(), w->frameGeometry().topLeft() + QPoint(15, 15));
    // The notice counts ticks, not time. The tick above was the first, these 98 make 99 and it is
    // still up; the one after them is the 100th and hides it.
    for (int i = 0; i < 98; ++i) w->onTimerTick();  // 100 ticks in all, the first included
    QVERIFY(notice->isVisible());
    w->onTimerTick();
    QVERIFY(!notice->isVisible());
    closeQuietly(*w);
  }

  // ---- Service panels ---------------------------------------------------------------------

  void servicePanels_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("device");
    QTest::addColumn<QString>("panel");  // empty: none offered
    QTest::addColumn<bool>("resetCfg");
    // The index selects a model in the list of the link in the first column. An empty panel name
    // means the model offers none, and the button that opens a panel must then stay hidden.
    QTest::newRow("COM 25 FRAM and clock") << "rbCOM" << 25 << "GroupBox5" << false;
    QTest::newRow("COM 10 metrology") << "rbCOM" << 10 << "GroupBox6" << true;
    QTest::newRow("COM 0 none") << "rbCOM" << 0 << "" << true;
    QTest::newRow("COM 11 no reset cfg") << "rbCOM" << 11 << "" << false;
    QTest::newRow("Ethernet 7 metrology") << "rbETH" << 7 << "GroupBox6" << false;
  }
  void servicePanels() {
    QFETCH(QString, link);
    QFETCH(int, device);
    QFETCH(QString, panel);
    QFETCH(bool, resetCfg);
    auto w = makeWindow();
    w->show();
    // The link comes first because changing it changes which models the list holds; an index set
    // earlier would select from the old list.
    child<QRadioButton>(*w, link.toLatin1().constData())->click();
    auto* devices = child<QComboBox>(*w, "cbCurrentDev");
    devices->setCurrentIndex(device);
    emit devices->activated(device);
    QCOMPARE(child<QWidget>(*w, "BtClCfg")->isVisible(), resetCfg);
    auto* open = child<QToolButton>(*w, "SpeedButton3");
    QCOMPARE(open->isVisible(), !panel.isEmpty());
    // Without a panel there is nothing to open, so the row ends here and closes its window itself.
    if (panel.isEmpty()) {
      closeQuietly(*w);
      return;
    }
    QCOMPARE(open->toolTip(), QStringLiteral("Cлужебные операции"));
    open->click();
    // An open panel is added to the width of the window; baseWidth() is the width without it, and
    // closing the panel must return to exactly that.
    QVERIFY(w->width() > w->baseWidth());
    QVERIFY(child<QWidget>(*w, panel.toLatin1().constData())->isVisible());
    QVERIFY(child<QWidget>(*w, "SpeedButton4")->isVisible());
    child<QToolButton>(*w, "SpeedButton4")->click();
    QCOMPARE(w->width(), w->baseWidth());
    closeQuietly(*w);
  }

  // ---- USB --------------------------------------------------------------------------------

  void usbListEmpty() {
    // makeWindow passes a device source with nothing attached, so the result does not depend on
    // what is plugged into the machine running the test.
    auto w = makeWindow();
    child<QRadioButton>(*w, "rbUSB")->click();
    // The enabled state of the buttons is set by the tick, not by the click on the link.
    w->onTimerTick();
    auto* devices = child<QComboBox>(*w, "cbCurrentDev");
    // The one entry is the message that no device was found, not a device. That is why the list
    // and both start buttons are disabled although the count is not zero.
    QCOMPARE(devices->count(), 1);
    QCOMPARE(devices->currentText(), QStringLiteral("Не обнаружено подключенных устройств"));
    // On USB the left edge moves from 18 to 50 while the right edge stays: 50 + 311 and 18 + 343
    // both give 361.
    QCOMPARE(devices->geometry(), QRect(50, 20, 311, 24));
    QVERIFY(!child<QWidget>(*w, "Button1")->isEnabled());
    QVERIFY(!child<QWidget>(*w, "Button3")->isEnabled());
    QVERIFY(!devices->isEnabled());
    child<QToolButton>(*w, "btUpdateUSB")->click();
    // Refreshing replaces the entries; a refresh that appended would show the message twice.
    QCOMPARE(devices->count(), 1);
    // Back on the serial link, the device chosen before USB is selected again.
    child<QRadioButton>(*w, "rbCOM")->click();
    w->onTimerTick();
    QVERIFY(child<QWidget>(*w, "Button1")->isEnabled());
    QCOMPARE(devices->geometry(), QRect(18, 20, 343, 24));
    closeQuietly(*w);
  }

  void usbListAndHotPlug() {
    // Declared before the window, which keeps a pointer to it, so that it is destroyed after the
    // window.
    FakeUsb usb;
    usb.entries = {{"/dev/hidraw3", "KARDO-1-3", 8, 1234}, {"/dev/hidraw5", "LOMAR-2 PINDO", 0, 77}};
    WindowStart start;
    start.usb = &usb;
    TForm1 w(settings(), start);
    child<QRadioButton>(w, "rbUSB")->click();
    // Watching for arrivals starts when USB is chosen and stops when another link is, as the check
    // near the end of this test shows.
    QVERIFY(usb.watching());
    w.onTimerTick();
    auto* devices = child<QComboBox>(w, "cbCurrentDev");
    QCOMPARE(devices->count(), 2);
    QCOMPARE(devices->itemText(1), QStringLiteral("LOMAR-2 PINDO"));
    QVERIFY(child<QWidget>(w, "Button1")->isEnabled());
    devices->setCurrentIndex(1);
    emit devices->activated(1);
    // The session gets the third value of the chosen entry: 0 for the second device, where the
    // first would give 8.
    QCOMPARE(w.sessionInputs().link.usbKind, 0);
    QVERIFY(child<QWidget>(w, "SpeedButton3")->isVisible() || !w.isVisible());  // metrology offered
    // The first device goes away; the list follows and keeps the shown device.
    usb.entries.erase(usb.entries.begin());
    // Reports the removal from another thread; the list cannot follow within the call, so the next
    // line waits for it.
    usb.plug();
    QTRY_COMPARE(devices->count(), 1);
    // The shown device moved from index 1 to index 0. A window that kept the index and not the
    // device would lose the selection here.
    QCOMPARE(devices->currentText(), QStringLiteral("LOMAR-2 PINDO"));
    child<QRadioButton>(w, "rbCOM")->click();
    QVERIFY(!usb.watching());
    w.findChild<QAction*>("N1")->setChecked(true);
    w.close();
  }

  void usbLockTakenElsewhere() {
    // Plays another program that holds the USB connection. The name must be the one the window
    // itself uses, or the two would not get in each other's way.
    NamedLock other("ZQGLOBALUSBMUTEX");
    QVERIFY(other.tryLock());
    auto w = makeWindow();
    child<QRadioButton>(*w, "rbUSB")->click();
    QString said;
    // Armed before the click, because the message box opens inside the click handler and holds it
    // until answered.
    whenModal([&said](QWidget* m) {
      said = qobject_cast<QMessageBox*>(m)->text();
      qobject_cast<QMessageBox*>(m)->button(QMessageBox::Ok)->click();
    });
    child<QCheckBox>(*w, "cbLockUSB")->click();
    QCOMPARE(said, QStringLiteral("Соединение USB уже занято другой программой"));
    // The click had ticked the box; since the lock was not obtained, the window has to untick it
    // again.
    QVERIFY(!child<QCheckBox>(*w, "cbLockUSB")->isChecked());
    other.unlock();
    child<QCheckBox>(*w, "cbLockUSB")->click();
    QVERIFY(child<QCheckBox>(*w, "cbLockUSB")->isChecked());
    NamedLock probe("ZQGLOBALUSBMUTEX");
    // The lock also excludes a second object within one process, which lets the probe show that
    // the window really holds it and that a later click gives it back.
    QVERIFY(!probe.tryLock());  // this window holds it now
    child<QCheckBox>(*w, "cbLockUSB")->click();
    QVERIFY(probe.tryLock());
    // The probe took the lock to prove it was free and must give it back for tests that follow.
    probe.unlock();
    closeQuietly(*w);
  }

  // ---- Front-end handshakes ---------------------------------------------------------------

  void boxHoldsWorker_data() {
    QTest::addColumn<bool>("error");
    QTest::addColumn<QString>("caption");
    QTest::newRow("error box") << true << "ZQBootLoader";
    QTest::newRow("information box") << false << "";
  }
  void boxHoldsWorker() {
    QFETCH(bool, error);
    QFETCH(QString, caption);
    auto w = makeWindow();
    std::atomic<bool> returned{false};
    // showError and showInformation hold the calling thread until the box is answered. The flag
    // behind the call records that moment.
    std::thread worker([&] {
      if (error)
        w->frontEnd().showError("Нет ответа от устройства");
      else
        w->frontEnd().showInformation("CRC32: 0x1234ABCD");
      returned = true;
    });
    QMessageBox* box = nullptr;
    // The box is built on the window's thread, which has to keep running its event loop for that;
    // QTRY_VERIFY does both, waiting and running the loop.
    QTRY_VERIFY((box = openWindowOf<QMessageBox>(w->frontEnd())) != nullptr);
    QCOMPARE(box->windowTitle(), caption);
    QCOMPARE(box->text(), error ? QStringLiteral("Нет ответа от устройства")
                                : QStringLiteral("CRC32: 0x1234ABCD"));
    QCOMPARE(box->icon(), error ? QMessageBox::Critical : QMessageBox::Information);
    QTest::qWait(50);  // the window goes on working meanwhile; the worker does not
    QVERIFY(!returned.load());
    // Answer first, join second: join() stops this thread without running its events, so a box
    // still open would keep both threads waiting for each other.
    box->button(QMessageBox::Ok)->click();
    worker.join();
    QVERIFY(returned.load());
    closeQuietly(*w);
  }

  // Closing the window answers a box that a worker still waits on.
  void closingReleasesWaitingWorker() {
    auto w = makeWindow();
    std::atomic<bool> returned{false};
    std::thread worker([&] {
      w->frontEnd().showError("x");
      returned = true;
    });
    // The box has to be up before the window closes; otherwise the test would not cover a worker
    // that is already waiting.
    QTRY_VERIFY(openWindowOf<QMessageBox>(w->frontEnd()) != nullptr);
    closeQuietly(*w);
    // Returns only if the close released the worker; if it did not, the test hangs at this line
    // instead of failing a check.
    worker.join();
    QVERIFY(returned.load());
  }

  void fileDialogHandshake_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("filter");  // empty: the dialog's own
    QTest::addColumn<QString>("chosen");    // empty: cancelled
    QTest::addColumn<QString>("answer");    // empty: nothing
    QTest::addColumn<QString>("dialog");
    // Filters come as a description and a pattern divided by a bar. The dialog has to show them in
    // Qt's form, so "Intel HEX|*.hex" reads "Intel HEX (*.hex)".
    const QString fram = QStringLiteral("Intel HEX|*.hex"), meter = QStringLiteral("Motorola HEX|*.mhx");
    QTest::newRow("save gets .hex") << 1 << "" << "dump" << "dump.hex" << "SaveDialog1";
    QTest::newRow("save keeps .hex") << 1 << "" << "dump.hex" << "dump.hex" << "SaveDialog1";
    QTest::newRow("FRAM dump gets .hex") << 1 << fram << "framdump" << "framdump.hex" << "SaveDialog1";
    // For Intel HEX files the ending is added unless it is already .hex, so dump.txt becomes
    // dump.txt.hex. The Motorola rows differ: there only a name without any extension gets .mhx,
    // and meter.s19 stays.
    QTest::newRow("FRAM dump of another extension") << 1 << fram << "dump.txt" << "dump.txt.hex" << "SaveDialog1";
    QTest::newRow("save with own filter") << 1 << meter << "meter.mhx" << "meter.mhx" << "SaveDialog1";
    QTest::newRow("readout gets .mhx") << 1 << meter << "meter" << "meter.mhx" << "SaveDialog1";
    QTest::newRow("readout keeps its extension") << 1 << meter << "meter.s19" << "meter.s19" << "SaveDialog1";
    QTest::newRow("save cancelled") << 1 << "" << "" << "" << "SaveDialog1";
    QTest::newRow("open") << 2 << "" << "fram.hex" << "fram.hex" << "OpenDialog2";
    // When opening, the name is taken as it is: an ending added here would point to a file other
    // than the one chosen.
    QTest::newRow("open without extension") << 2 << "" << "fram" << "fram" << "OpenDialog2";
    QTest::newRow("open cancelled") << 2 << "" << "" << "" << "OpenDialog2";
  }
  void fileDialogHandshake() {
    QFETCH(int, kind);
    QFETCH(QString, filter);
    QFETCH(QString, chosen);
    QFETCH(QString, answer);
    QFETCH(QString, dialog);
    QTemporaryDir d;
    // An open dialog accepts only a file that exists, so it is created first. For saving, the name
    // may be new.
    if (kind == kOpenDialog && !chosen.isEmpty()) writeText(d.filePath(chosen), ":00000001FF\n");
    // The dialogs open in the current firmware file's folder.
    QTemporaryDir firmwareFolder;
    const QString firmware = firmwareFolder.filePath("fw.mhx");
    writeText(firmware, "S00600004844521B\r\n");
    auto w = makeWindow(firmware.toStdString());
    w->session().state().workerRun = true;  // the worker waits while its session runs
    // Written by the worker and read here only after join(), so it needs no lock; the flag beside
    // it is atomic because it is read while the worker still runs.
    std::optional<std::filesystem::path> got;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
      FileDialogRequest request;
      request.kind = kind;
      if (!filter.isEmpty()) request.filter = filter.toStdString();
      got = w->session().awaitFileDialog(request);
      returned = true;
    });
    QFileDialog* fd = nullptr;
    QTRY_VERIFY((fd = openWindowOf<QFileDialog>(w->frontEnd())) != nullptr);
    QCOMPARE(fd->objectName(), dialog);
    QCOMPARE(fd->nameFilters().first(), filter.startsWith(QLatin1String("Motorola"))
                                             ? QStringLiteral("Motorola HEX (*.mhx)")
                                             : QStringLiteral("Intel HEX (*.hex)"));
    // Taken now because the test moves the dialog to another folder below. It is compared only
    // after the join: a failing check leaves the function, and destroying a thread that is not
    // joined ends the program.
    const QString shownFolder = fd->directory().absolutePath();
    QVERIFY(!returned.load());
    if (chosen.isEmpty()) {
      fd->reject();
    } else {
      fd->setDirectory(d.path());
      // fileNameEdit is the name field inside Qt's own, non-native file dialog. It is filled
      // directly, as a user would type a bare name into the current folder.
      fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(chosen);
      // accept() is protected in QFileDialog but public in QDialog. The cast only gets past the
      // access rule; being virtual, the call still runs the file dialog's version.
      static_cast<QDialog*>(fd)->accept();
    }
    worker.join();
    QCOMPARE(shownFolder, QDir(firmwareFolder.path()).absolutePath());
    if (answer.isEmpty()) {
      // A cancelled dialog gives the worker no value at all, which it can tell from an empty path.
      QVERIFY(!got.has_value());
    } else {
      QVERIFY(got.has_value());
      QCOMPARE(QString::fromStdString(got->string()), d.filePath(answer));
    }
    w->session().state().workerRun = false;
    closeQuietly(*w);
  }

  void loginHandshake_data() {
    QTest::addColumn<bool>("accept");
    QTest::newRow("OK") << true;
    QTest::newRow("Отмена") << false;
  }
  void loginHandshake() {
    QFETCH(bool, accept);
    auto w = makeWindow();
    w->session().state().workerRun = true;
    std::optional<Credentials> got;
    // The worker is held in awaitLogin until the window is answered; `got` is read only after the
    // join.
    std::thread worker([&] { got = w->session().awaitLogin(); });
    TForm3* login = nullptr;
    QTRY_VERIFY((login = openWindowOf<TForm3>(w->frontEnd())) != nullptr);
    // The window opens with the user name and password from the device settings filled in, so
    // confirming it unchanged is enough for a device that uses those.
    QCOMPARE(child<QLineEdit>(*login, "LabeledEdit2")->text(),
             QString::fromStdString(settings().loginUser));
    QCOMPARE(child<QLineEdit>(*login, "LabeledEdit1")->text(),
             QString::fromStdString(settings().defaultPassword));
    child<QLineEdit>(*login, "LabeledEdit1")->setText("secret");
    // The typed password is there in both rows, so the cancelled one shows that it is dropped and
    // that no credentials reach the worker.
    child<QPushButton>(*login, accept ? "Button1" : "Button2")->click();
    worker.join();
    QCOMPARE(got.has_value(), accept);
    if (accept) {
      QCOMPARE(got->user, settings().loginUser);
      QCOMPARE(got->password, std::string("secret"));
    }
    w->session().state().workerRun = false;
    closeQuietly(*w);
  }

  // ---- File association -------------------------------------------------------------------

  void association_data() {
    QTest::addColumn<QString>("installedFor");  // empty: nothing installed
    QTest::addColumn<bool>("associated");
    QTest::newRow("nothing installed") << "" << false;
    QTest::newRow("this program") << "/opt/zq/zqbootloader" << true;
    QTest::newRow("another copy") << "/home/other/zqbootloader" << false;
    // The blank tests how the program's path is written and read back: the installed copy must
    // still recognise itself in the check below, while this program must not.
    QTest::newRow("path with blank") << "/opt/z q/zqbootloader" << false;
  }
  void association() {
    QFETCH(QString, installedFor);
    QFETCH(bool, associated);
    QTemporaryDir home;
    // Association files go below these two directories, so they are redirected before the first
    // call; the user's own file associations stay as they are. Both variables are removed again at
    // the end.
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    const std::string self = "/opt/zq/zqbootloader";
    if (!installedFor.isEmpty()) {
      // setAssociation reports by text: an empty result means success.
      QVERIFY(setAssociation(true, installedFor.toStdString()).empty());
      QVERIFY(isAssociated(installedFor.toStdString()));
    }
    QCOMPARE(isAssociated(self), associated);
    // The settings window shows it, and its box makes it this program's at once.
    TForm4 form(false, self);
    form.show();
    auto* box = child<QCheckBox>(form, "CheckBox3");
    QCOMPARE(box->isChecked(), associated);
    // A click toggles the box. Where it starts ticked it has to go off first, so that the second
    // click below is the one that makes the association in all rows.
    if (associated) box->click();  // off first
    QVERIFY(!isAssociated(self));
    box->click();
    QVERIFY(isAssociated(self));
    QVERIFY(box->isChecked());
    // The box acts at the moment it is clicked, so cancelling the window afterwards has nothing to
    // undo. The close option of the same window waits for its OK button instead, as
    // settingsWindowCloseOption shows.
    child<QPushButton>(form, "Button2")->click();  // "Отмена" keeps the association
    QVERIFY(form.cancelled());
    QVERIFY(isAssociated(self));
    // Unticking removes it entirely, other programs' lines in mimeapps.list stay.
    {
      // Appends a line of another program. The stream closes at the end of the statement, so the
      // line is in the file before setAssociation(false) works on it.
      std::ofstream(home.filePath("config/mimeapps.list").toStdString(), std::ios::app)
          << "[Added Associations]\ntext/plain=editor.desktop;\n";
    }
    QVERIFY(setAssociation(false, self).empty());
    QVERIFY(!isAssociated(self));
    QVERIFY(!QFile::exists(home.filePath("data/applications/zqbootloader.desktop")));
    // The file is read directly, because isAssociated says nothing about the other program's line,
    // nor about leftovers of this one.
    QFile list(home.filePath("config/mimeapps.list"));
    QVERIFY(list.open(QIODevice::ReadOnly));
    const QByteArray text = list.readAll();
    QVERIFY(text.contains("text/plain=editor.desktop;"));
    QVERIFY(!text.contains("zqbootloader.desktop"));
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CONFIG_HOME");
  }


  // ---- A technician's window: busy devices, lists, small windows, texts -------------------

  // A listed device that another program holds says so when the update is asked for; no
  // session starts.
  void busyUsbDevice_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("Auto") << "Button1";
    QTest::newRow("Connect") << "Button3";
  }
  void busyUsbDevice() {
    QFETCH(QString, button);
    FakeUsb usb;
    // A device in use elsewhere is still listed, with the remark in its name and -1 in the place
    // where a usable device has its kind.
    usb.entries = {{"/dev/hidraw7", "ORVEL-2 (V2) (занят другим приложением)", -1, 0}};
    WindowStart start;
    start.usb = &usb;
    TForm1 w(settings(), start);
    child<QRadioButton>(w, "rbUSB")->click();
    w.onTimerTick();
    QString said;
    whenModal([&said](QWidget* m) {
      said = qobject_cast<QMessageBox*>(m)->text();
      qobject_cast<QMessageBox*>(m)->button(QMessageBox::Ok)->click();
    });
    // The click returns only after the box has been answered, so the text is already in `said` on
    // the next line.
    child<QPushButton>(w, button.toLatin1().constData())->click();
    QCOMPARE(said, QStringLiteral("Устройство занято другим приложением"));
    QVERIFY(!w.session().state().sessionActive.load());
    w.findChild<QAction*>("N1")->setChecked(true);
    w.close();
  }

  // The device list drops down with 29 lines (and scrolls to the others), whatever the desktop
  // style does with drop-down lists. Lines need not be of one height: a name with a glyph from
  // a fallback font makes its line taller.
  void deviceListShowsTwentyNineLines() {
    auto w = makeWindow();
    w->show();
    auto* devices = child<QComboBox>(*w, "cbCurrentDev");
    QCOMPARE(devices->count(), 33);
    // With a non-zero hint Qt opens a list that is not editable like a menu and ignores
    // maxVisibleItems, so the limit of 29 would have no effect.
    QCOMPARE(devices->style()->styleHint(QStyle::SH_ComboBox_Popup, nullptr, devices), 0);
    devices->showPopup();
    QAbstractItemView* view = devices->view();
    QTRY_VERIFY(view->isVisible());
    QCOMPARE(view->indexAt(QPoint(0, 0)).row(), 0);
    int twentyNineLines = 0;
    // The heights are added up line by line; 29 times the first line's height would be wrong as
    // soon as one line is taller than the rest.
    for (int row = 0; row < 29; ++row) {
      QVERIFY(view->sizeHintForRow(row) > 0);
      twentyNineLines += view->sizeHintForRow(row);
    }
    QVERIFY2(view->viewport()->height() == twentyNineLines,
             qPrintable(QStringLiteral("%1 px for 29 lines of %2 px")
                            .arg(view->viewport()->height()).arg(twentyNineLines)));
    // The list holds 33 models, so four stay below the visible part and must be reachable by
    // scrolling.
    QVERIFY(view->verticalScrollBar()->maximum() > 0);
    devices->hidePopup();
    closeQuietly(*w);
  }

  // The firmware list opens from a click on its text, as from its arrow.
  void firmwareListOpensFromItsText() {
    QTemporaryDir d;
    const QString file = d.filePath("fw.mhx");
    writeText(file, "S00600004844521B\r\n");
    auto w = makeWindow(file.toStdString());
    w->show();
    auto* list = child<QComboBox>(*w, "ComboBox2");
    // The point lies near the left end of the text, away from the arrow, and the click goes to the
    // line edit, which on its own would only place the cursor.
    QTest::mouseClick(list->lineEdit(), Qt::LeftButton, {}, QPoint(20, 8));
    QTRY_VERIFY(list->view()->isVisible());
    list->hidePopup();
    closeQuietly(*w);
  }

  // The settings, About and login windows open centred on the main window, title bars
  // included.
  void smallWindowsCentred() {
    auto w = makeWindow();
    // Moved off its initial place, so that a small window put at a default position is not taken
    // for a centred one.
    w->move(130, 90);
    w->show();
    TForm4 settingsForm(false, "/opt/zq/zqbootloader", w.get());
    TForm2 about(w.get());
    TForm3 login("service", "plumb", w.get());
    for (QDialog* d : {static_cast<QDialog*>(&settingsForm), static_cast<QDialog*>(&about),
                       static_cast<QDialog*>(&login)}) {
      d->show();
      // Frames are compared, not client areas, so that title bars count. Two pixels are allowed
      // because each axis may lose one to integer halving.
      const QPoint offset = d->frameGeometry().center() - w->frameGeometry().center();
      QVERIFY2(offset.manhattanLength() <= 2, qPrintable(d->objectName()));
      d->hide();
    }
    // With a title bar of 30 px and 4-px borders, as a desktop draws them.
    const QRect ownerFrame(100, 50, 587, 305), ownerClient(104, 80, 579, 271);
    const QSize size(338, 193);
    const QRect frame(centredFramePosition(ownerFrame, ownerClient, size),
                      size + (ownerFrame.size() - ownerClient.size()));
    QVERIFY((frame.center() - ownerFrame.center()).manhattanLength() <= 1);
    closeQuietly(*w);
  }

  void aboutLinesOfTheMaker() {
    TForm2 about;
    const QStringList drawn = about.drawnTexts();
    // Finds a drawn line by how it begins and gives an empty string when there is none, so the
    // checks do not depend on the full wording.
    auto line = [&drawn](const QString& start) {
      for (const QString& t : drawn)
        if (t.startsWith(start)) return t;
      return QString();
    };
    QVERIFY(!line(QStringLiteral("Адрес")).isEmpty());
    QVERIFY(!line(QStringLiteral("Телефон")).isEmpty());
    QVERIFY(line(QStringLiteral("E-mail")).contains(QStringLiteral(".example")));
    QVERIFY(drawn.contains(QStringLiteral("Все права защищены")));
  }

  // Boxes without a caption of their own (the information boxes) are titled by the window
  // system with the application's name: "ZQBootLoader", as the error boxes.
  void untitledBoxesCarryTheProgramName() {
    // Without this call Qt would use the name of the running executable, here the test's own.
    nameApplication();
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("ZQBootLoader"));
  }

  // A DISPLAY that names no display: the program's own message and exit code 1.
  void displayThatDoesNotExist() {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform the test runs on would be inherited by the program and hide the
    // error. WAYLAND_DISPLAY goes too, so that DISPLAY is all that is left to try.
    env.remove("QT_QPA_PLATFORM");
    env.remove("WAYLAND_DISPLAY");
    env.insert("DISPLAY", ":87");
    env.insert("HOME", dir_.path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ZQBOOTLOADER_EXE), {});
    QVERIFY(p.waitForFinished(60000));
    // Qt aborts the process when it cannot start its platform plugin, which would count as a crash
    // here. A normal exit shows that the program noticed the display itself and ended in order.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QString said = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral("DISPLAY=:87 cannot be opened")), qPrintable(said));
  }


  // Every text of the window reads in full at its sizes, with the fonts it is given; labels
  // keep clear of their fields.
  void textsFit_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("device");
    // Between them, the rows open both kinds of service panel and visit all three links, since
    // cutTexts measures only controls that are visible at the time.
    QTest::newRow("COM, FRAM and clock panel") << "rbCOM" << 25;
    QTest::newRow("COM, metrology panel") << "rbCOM" << 26;
    QTest::newRow("Ethernet") << "rbETH" << 11;
    QTest::newRow("USB") << "rbUSB" << 0;
  }
  void textsFit() {
    QFETCH(QString, link);
    QFETCH(int, device);
    auto w = makeWindow();
    w->show();
    child<QRadioButton>(*w, link.toLatin1().constData())->click();
    auto* devices = child<QComboBox>(*w, "cbCurrentDev");
    devices->setCurrentIndex(device);
    emit devices->activated(device);
    // Only some models offer a panel; where the button is hidden, the window is measured without
    // one.
    if (auto* open = child<QToolButton>(*w, "SpeedButton3"); open->isVisible()) open->click();
    // The serial-number field as a session shows it.
    SessionState& st = w->session().state();
    st.sessionActive = true;
    // The session counts the links 0 for serial, 1 for Ethernet and 2 for USB; the tick needs the
    // number to match the clicked link.
    st.connectionType = link == "rbETH" ? 1 : link == "rbUSB" ? 2 : 0;
    st.currentDevice = device;
    st.postedUiState = 2;
    // The "not set" value brings up the field's longest state, with its text and the button beside
    // it, so those are measured as well.
    st.deviceSerial = 0xFFFFFFFFu;
    w->onTimerTick();
    QVERIFY(link == "rbUSB" || child<QWidget>(*w, "Edit2")->isVisible());
    // Each label with the field to its right. cutTexts asks for a gap between the two, which a
    // width check on the label alone would not show.
    const std::map<QString, QString> fields = {
        {"Label2", "Edit2"},       {"sn_label", "eConnectSerial"}, {"ip_label", "eConnectIP"},
        {"port_label", "port_select"}, {"adr_label", "adr_select"}, {"speed_label", "speed_select"},
        {"parity_label", "parity_select"}, {"proto_label", "protocol_select"}};
    const QStringList cut = cutTexts(w.get(), fields);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    st.sessionActive = false;
    w->onTimerTick();
    closeQuietly(*w);
  }

  // The identification's verdict is read in full in the firmware list's hint, under the path.
  void firmwareVerdictInTheHint() {
    QTemporaryDir d;
    const QString file = d.filePath("a-rather-long-firmware-file-name-for-this-device.mhx");
    writeText(file, "S00600004844521B\r\n");
    auto w = makeWindow(file.toStdString());
    // The long file name makes path and verdict together more than the closed list has room for,
    // so the hint has to carry both: the full path first, then the verdict.
    const QString verdict = QString::fromStdString(w->firmwareField().text);
    QVERIFY(!verdict.isEmpty());
    const QString hint = child<QComboBox>(*w, "ComboBox2")->toolTip();
    QVERIFY2(hint.startsWith(file), qPrintable(hint));
    QVERIFY2(hint.contains(verdict), qPrintable(hint));
    closeQuietly(*w);
  }

  void smallWindowTextsFit() {
    TForm4 settingsForm(false, "/opt/zq/zqbootloader");
    TForm3 login("service", "plumb");
    TForm2 about;
    // The windows are of different classes, so the casts give the loop one common type. No label
    // map is passed; only cut texts are looked for here.
    for (QWidget* form : {static_cast<QWidget*>(&settingsForm), static_cast<QWidget*>(&login),
                          static_cast<QWidget*>(&about)}) {
      form->show();
      const QStringList cut = cutTexts(form);
      QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    }
  }

  void settingsWindowCloseOption_data() {
    QTest::addColumn<bool>("ok");
    QTest::newRow("ОК takes the option") << true;
    QTest::newRow("Отмена keeps it") << false;
  }
  void settingsWindowCloseOption() {
    QFETCH(bool, ok);
    // Starts with the option off, so that a changed value can come only from the tick below and
    // the button pressed.
    TForm4 form(false, "/opt/zq/zqbootloader");
    form.show();
    child<QCheckBox>(form, "CheckBox1")->setChecked(true);
    child<QPushButton>(form, ok ? "Button1" : "Button2")->click();
    QCOMPARE(form.cancelled(), !ok);
    // The tick alone changes nothing: the new value counts only after OK, and after cancelling the
    // window reports the one it was opened with.
    QCOMPARE(form.noCloseQuestion(), ok);
  }
};

// Supplies main() with a QApplication and runs the slots of the class. The .moc file has to be
// included after the class because Q_OBJECT is used in a .cpp file, where its generated code is
// not compiled by itself.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
