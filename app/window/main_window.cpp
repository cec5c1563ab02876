/*
 * Builds the main window and ties it to the update engine, whose procedures run in a worker. User
 * actions change the widgets and the session's state or press one of the session's commands; a 10
 * ms timer carries the state back by showing the status, the progress and the button layout that
 * was posted. Whatever touches the firmware image or the sector map waits until the worker is
 * idle, with a request flag that the timer picks up later. Closing stops the session, waits for
 * the worker while still serving events, and then saves the settings.
 */
#include "app/window/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "app/serial_panel.h"
#include "app/usb_lock.h"
#include "app/window/about_form.h"
#include "app/window/settings_form.h"
#include "app/window/up_down.h"
#include "app/window/window_front_end.h"
#include "engine/button_layout.h"
#include "app/window/tusb_devices.h"
#include "engine/ethernet_procedures.h"
#include "engine/link_set.h"
#include "engine/procedure_tables.h"
#include "engine/serial_procedures.h"
#include "engine/usb_procedures.h"
#include "link/hid_backend.h"
#include "engine/session.h"
#include "link/com_port.h"

namespace zq::window {

// The recent-files list: not editable; the identification's verdict is its shown text, and
// opening it paints it white.
class FirmwareList final : public QComboBox {
 public:
  // The box is editable so that its line can show a text that is not among its entries, namely the
  // verdict; the read-only line edit keeps the user from typing there, and NoInsert keeps such a
  // text out of the list.
  explicit FirmwareList(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    lineEdit()->setReadOnly(true);
    setInsertPolicy(QComboBox::NoInsert);
    // A click on the shown text opens the list, as one on the arrow does.
    lineEdit()->installEventFilter(this);
  }
  // The press is consumed, so the line edit does not start a selection under the open list. The
  // check for isEnabled leaves a click on a disabled list without effect.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == lineEdit() && event->type() == QEvent::MouseButtonPress && isEnabled()) {
      showPopup();
      return true;
    }
    return QComboBox::eventFilter(watched, event);
  }
  // The colour goes into the line edit's own palette, so the verdict's colour marks the shown
  // line.
  void paint(const QColor& colour) {
    QPalette p = lineEdit()->palette();
    p.setColor(QPalette::Base, colour);
    lineEdit()->setPalette(p);
  }
  QColor colour() const { return lineEdit()->palette().color(QPalette::Base); }
  // A click on the arrow and one on the text both come through here, so the verdict's colour goes
  // away either way.
  void showPopup() override {
    paint(Qt::white);
    QComboBox::showPopup();
  }
};

namespace {

// Some desktop styles open a drop-down list as a menu with every entry, whatever its number of
// lines: the device list keeps to its lines (and to the screen) with a list popup.
class ListPopupStyle final : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    // With 0 for this hint Qt uses a scrolling list, which respects setMaxVisibleItems; the menu
    // form ignores that limit.
    if (hint == QStyle::SH_ComboBox_Popup) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

// The background of a field whose text does not pass its check; white is its counterpart for a
// good text.
const QColor kInvalidColour(255, 144, 144);

// The length goes along because a string_view need not end in a null. This pair is the border
// between the engine's UTF-8 strings and Qt's.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s(const QString& text) { return text.toStdString(); }

void paintBase(QWidget* w, const QColor& colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::Base, colour);
  w->setPalette(p);
}

QLabel* label(QWidget* parent, const char* text, QRect where, const char* name = nullptr) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setGeometry(where);
  if (name != nullptr) l->setObjectName(QString::fromLatin1(name));
  return l;
}

// Gives the control its object name and its place within its parent, then returns it with its own
// type, so that creating, placing and storing it fit in one expression.
template <class W>
W* named(W* w, const char* name, QRect where) {
  w->setObjectName(QString::fromLatin1(name));
  w->setGeometry(where);
  return w;
}

QPushButton* button(QWidget* parent, const char* name, const char* caption, const char* hint,
                    QRect where) {
  auto* b = named(new QPushButton(QString::fromUtf8(caption), parent), name, where);
  if (hint != nullptr) b->setToolTip(QString::fromUtf8(hint));
  return b;
}

QToolButton* flatButton(QWidget* parent, const char* name, const char* hint, QRect where,
                        QStyle::StandardPixmap icon) {
  auto* b = named(new QToolButton(parent), name, where);
  b->setAutoRaise(true);
  b->setToolTip(QString::fromUtf8(hint));
  b->setIcon(parent->style()->standardIcon(icon));
  return b;
}

// An index outside the list clears the selection, so a rule's "no value" shows as an empty box.
void select(QComboBox* list, int index) {
  list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

constexpr int kServicePanelWidth = 280;
constexpr int kServicePanelGap = 13;
// The connection groups on the left, the device and firmware groups on the right.
constexpr int kLeftColumnWidth = 168;
// 8 + 168 + 8 = 184: the outer margin, the left column and the gap between the columns. The right
// column takes what is left up to a margin of 8.
constexpr int kRightColumnLeft = 8 + kLeftColumnWidth + 8;
constexpr int kRightColumnWidth = kClientWidth - 8 - kRightColumnLeft;
constexpr int kLabelGap = 4;  // between a label's text and its field
constexpr int kGroupMargin = 8;  // the least room between a group's controls and its right edge

// The width a control needs to show its text in full, with its own font and style.
int widthForText(QWidget* w) {
  const QFontMetrics fm(w->font());
  // The style tells how much of the button's present width its frame takes, and that share is
  // added to the text's width. A button 85 wide with 75 for its contents and a text of 80 needs 80
  // + 10 + 2 = 92.
  if (auto* b = qobject_cast<QPushButton*>(w)) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
    return fm.horizontalAdvance(b->text()) + (b->width() - contents.width()) + 2;
  }
  // Measured over all entries, not just the current one, so the width does not depend on the
  // selection. The difference between the box and its edit field is the frame and the arrow.
  if (auto* c = qobject_cast<QComboBox*>(w)) {
    QStyleOptionComboBox opt;
    opt.initFrom(c);
    opt.frame = c->hasFrame();
    const QRect field =
        c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
    int widest = 0;
    for (int i = 0; i < c->count(); ++i) widest = std::max(widest, fm.horizontalAdvance(c->itemText(i)));
    return widest + (c->width() - field.width()) + 2;
  }
  return w->sizeHint().width();
}

// The width a group box needs to show its title in full: the title where the style puts it, with
// as much room right of it as left of it.
int widthForTitle(QGroupBox* g) {
  QStyleOptionGroupBox opt;
  opt.initFrom(g);
  opt.text = g->title();
  opt.lineWidth = 1;
  opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
  // Wide enough that the style places the title without clipping it.
  opt.rect.setWidth(QFontMetrics(g->font()).horizontalAdvance(g->title()) * 4 + 100);
  const QRect title = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
  // A title that starts at 9 and is 120 wide gives 9 + 120 + 9 = 138.
  return title.left() + title.width() + std::max(title.left(), 0);
}

// Grows a control by the least that shows its text, no further right than `right`.
void growForText(QWidget* w, int right) {
  // A control that is wide enough already is left alone, so with ordinary fonts the designed sizes
  // stand.
  const int need = widthForText(w);
  if (need > w->width()) w->resize(std::min(need, right - w->x()), w->height());
}

// A label and the field right of it: the label holds its text, and the field starts a few pixels
// after it, keeping its right edge.
void keepClear(QLabel* label, QWidget* field) {
  // For a label at 8 with a text 60 wide, the field has to start at 8 + 60 + 4 = 72. A field at 58
  // with a width of 70 then becomes 56 wide, and its right edge stays at 128.
  const int text = QFontMetrics(label->font()).horizontalAdvance(label->text());
  if (label->width() < text + 1) label->resize(text + 1, label->height());
  const int start = label->x() + text + kLabelGap;
  if (field->x() < start)
    field->setGeometry(start, field->y(), field->x() + field->width() - start, field->height());
}

}  // namespace

TForm1::TForm1(const DeviceSettings& settings, WindowStart start, QWidget* parent)
    : QWidget(parent), settings_(settings), programPath_(start.programPath), usb_(start.usb),
      lock_(start.globalLock) {
  // A lock, and below a USB device source, may be handed in from outside and then belongs to the
  // caller. Otherwise the window makes its own, keeps it in ownLock_ or ownUsb_, and uses it
  // through the same plain pointer.
  if (lock_ == nullptr) {
    ownLock_ = std::make_unique<NamedGlobalLock>();
    lock_ = ownLock_.get();
  }
  frontEnd_ = std::make_unique<WindowFrontEnd>(*this);
  sectors_ = std::make_unique<SectorMap>();
  links_ = std::make_unique<LinkSet>(settings_);
  std::string usbFailure;
  // Without usable USB settings the window still starts: NoUsbDevices stands in for the real
  // source, so the rest of the code needs no null check, and the reason is kept to be shown later.
  if (usb_ == nullptr) {
    try {
      links_->addUsb();
      Tusb& tusb = *links_->usb();
      tusb.setErrorSink([this](const std::string& text) { frontEnd_->showError(text); });
      tusb.reportLoadErrors();
      ownUsb_ = std::make_unique<TusbDevices>(tusb);
    } catch (const SettingsError& e) {
      usbFailure = e.what();
      ownUsb_ = std::make_unique<NoUsbDevices>();
    }
    usb_ = ownUsb_.get();
  }
  // The front end, the links, the sector map and the lock have to exist before the session that
  // uses them. The front end in turn gets the session through attach, as each of the two refers to
  // the other.
  session_ = std::make_unique<Session>(*frontEnd_, links_->links(), *sectors_, settings_, lock_);
  frontEnd_->attach(*session_);

  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("ZQ BootLoader"));
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowContextHelpButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  // The order matters: the handlers need the controls, and restoreSettings goes through
  // selectLink, which sets the window to baseWidth_. A zero width there would collapse the window.
  buildControls();
  connectHandlers();
  baseWidth_ = width();
  restoreSettings(start);
  setAcceptDrops(true);
  // Put off until the event loop runs, so that the message does not hold up the constructor.
  if (!usbFailure.empty())
    QTimer::singleShot(0, this, [this, usbFailure] { frontEnd_->showError(usbFailure); });
  // Centred on the screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // Started last, since a tick reads the session and nearly every group of controls.
  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(10);
  connect(Timer1, &QTimer::timeout, this, [this] { onTimerTick(); });
  Timer1->start();
}

TForm1::~TForm1() {
  // The same stop as in closeEvent, for a window that is destroyed without having been closed;
  // after a normal close there is nothing left to wait for.
  frontEnd_->closeAll();
  session_->setMask(0);
  session_->finishSession();
  // The worker may still be carrying a call over to this thread; let it arrive, then join.
  while (session_->passRunning() || session_->state().workerRun.load()) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The worker has to be gone before the members are destroyed, because it works with the links,
  // the sector map and the lock they own.
  session_->retireWorker();
  if (lock_->held()) lock_->release();
  usb_->stopWatching();
}

// ---- Controls ---------------------------------------------------------------------------------

void TForm1::buildControls() {
  linkGroup_ = named(new QGroupBox(QStringLiteral("Тип подключения"), this), "GroupBox1",
                     {8, 8, kLeftColumnWidth, 84});
  rbCOM = named(new QRadioButton(QStringLiteral("COM-порт"), linkGroup_), "rbCOM", {12, 20, 140, 20});
  rbETH = named(new QRadioButton(QStringLiteral("Ethernet"), linkGroup_), "rbETH", {12, 40, 140, 20});
  rbUSB = named(new QRadioButton(QStringLiteral("USB"), linkGroup_), "rbUSB", {12, 60, 140, 20});

  settingsGroup_ = named(new QGroupBox(QStringLiteral("Настройки подключения"), this),
                         "GroupBox2", {8, 96, kLeftColumnWidth, 167});
  // The serial, Ethernet and USB panels lie on the same rectangle inside the group; selectLink
  // shows one and hides the other two.
  const QRect panelRect(2, 16, kLeftColumnWidth - 4, 148);
  serialPanel_ = named(new QWidget(settingsGroup_), "Panel1", panelRect);
  portLabel_ = label(serialPanel_, "Порт ", {8, 6, 50, 20}, "port_label");
  port_select = named(new QLineEdit(serialPanel_), "port_select", {58, 4, 70, 22});
  UpDown1 = named(new UpDown(serialPanel_), "UpDown1", {128, 4, 16, 22});
  speed_label = label(serialPanel_, "Скорость", {8, 34, 66, 20}, "speed_label");
  speed_select = named(new QComboBox(serialPanel_), "speed_select", {76, 32, 72, 22});
  for (std::string_view t : kSpeedTexts) speed_select->addItem(q(t));
  parity_label = label(serialPanel_, "Четность", {8, 62, 66, 20}, "parity_label");
  parity_select = named(new QComboBox(serialPanel_), "parity_select", {76, 60, 72, 22});
  for (std::string_view t : kParityTexts) parity_select->addItem(q(t));
  proto_label = label(serialPanel_, "Протокол", {8, 90, 66, 20}, "proto_label");
  protocol_select = named(new QComboBox(serialPanel_), "protocol_select", {76, 88, 72, 22});
  for (std::string_view t : kProtocolTexts) protocol_select->addItem(q(t));
  adrLabel_ = label(serialPanel_, "Адрес ", {8, 118, 50, 20}, "adr_label");
  adr_select = named(new QLineEdit(serialPanel_), "adr_select", {58, 116, 70, 22});
  UpDown2 = named(new UpDown(serialPanel_), "UpDown2", {128, 116, 16, 22});
  serialPanel_->setToolTip(QStringLiteral(
      "Для автоматического сброса устройства\r\nнастройки порта должны совпадать\r\n"
      "с настройками устройства."));

  ethPanel_ = named(new QWidget(settingsGroup_), "Panel2", panelRect);
  ipLabel_ = label(ethPanel_, "IP", {8, 6, 20, 20}, "ip_label");
  eConnectIP = named(new QLineEdit(QStringLiteral("172.17.0.211"), ethPanel_), "eConnectIP",
                     {30, 4, 118, 22});
  cbConnectSerial = named(new QCheckBox(QStringLiteral("Подключение по S/N"), ethPanel_),
                          "cbConnectSerial", {8, 36, 146, 22});
  cbConnectSerial->setToolTip(QStringLiteral(
      "При подключении по серийному номеру устройству будет присвоен IP-адрес, указанный в "
      "поле IP"));
  snLabel_ = label(ethPanel_, "S/N", {8, 68, 22, 20}, "sn_label");
  eConnectSerial = named(new QLineEdit(QStringLiteral("1"), ethPanel_), "eConnectSerial",
                         {30, 66, 118, 22});

  usbPanel_ = named(new QWidget(settingsGroup_), "Panel3", panelRect);
  cbLockUSB = named(new QCheckBox(QStringLiteral("Блокировать USB"), usbPanel_), "cbLockUSB",
                    {8, 6, 146, 22});
  cbLockUSB->setToolTip(QStringLiteral("Запретить другим программам подключение по USB"));

  deviceGroup_ = named(new QGroupBox(QStringLiteral("Выбор устройства"), this), "GroupBox3",
                       {kRightColumnLeft, 22, kRightColumnWidth, 52});
  btUpdateUSB = flatButton(deviceGroup_, "btUpdateUSB", "Обновить список подключенных устройств",
                           {18, 20, 26, 24}, QStyle::SP_BrowserReload);
  // The list starts at the same place as the refresh button. That works because selectLink shows
  // the button for USB alone and then moves the list to the right of it.
  cbCurrentDev = named(new QComboBox(deviceGroup_), "cbCurrentDev", {18, 20, deviceListRight_ - 18, 24});
  cbCurrentDev->setMaxVisibleItems(29);
  // Over the application's style; owned by the window and made after the list, so that it goes
  // after the list does.
  auto* listStyle = new ListPopupStyle;
  listStyle->setParent(this);
  cbCurrentDev->setStyle(listStyle);
  cbCurrentDev->setToolTip(QStringLiteral("Выбор устройства"));

  firmwareGroup_ = named(new QGroupBox(QStringLiteral("Прошивка"), this), "GroupBox4",
                         {kRightColumnLeft, 78, kRightColumnWidth, 185});
  ComboBox2 = named(new FirmwareList(firmwareGroup_), "ComboBox2", {18, 20, 331, 24});
  Button2 = flatButton(firmwareGroup_, "Button2", "Открыть файл прошивки", {353, 20, 26, 24},
                       QStyle::SP_DialogOpenButton);
  Label2 = label(firmwareGroup_, "серийный номер", {18, 50, 104, 20}, "Label2");
  Edit2 = named(new QLineEdit(QStringLiteral("не задан"), firmwareGroup_), "Edit2",
                {124, 48, 116, 22});
  Edit2->setAlignment(Qt::AlignRight);
  Button8 = button(firmwareGroup_, "Button8", "задать", nullptr, {246, 47, 70, 24});
  // Hidden until updateSerialField has a number from the session's device to show.
  for (QWidget* w : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(Edit2),
                     static_cast<QWidget*>(Button8)})
    w->hide();
  Button1 = button(firmwareGroup_, "Button1", "Auto", "Автоматически обновить микрокод",
                   {18, 78, 85, 28});
  Button3 = button(firmwareGroup_, "Button3", "Connect",
                   "Соединиться с устройством для обновления микрокода в ручном режиме",
                   {110, 78, 85, 28});
  BtClCfg = button(firmwareGroup_, "BtClCfg", "Reset cfg", "Сбросить настройки устройства на заводские",
                   {202, 78, 85, 28});
  Button4 = button(firmwareGroup_, "Button4", "Erase", "Очистить Flash микроконтроллера",
                   {18, 112, 85, 28});
  Button5 = button(firmwareGroup_, "Button5", "Program", "Записать микрокод в устройство",
                   {110, 112, 85, 28});
  Button6 = button(firmwareGroup_, "Button6", "Verify",
                   "Сравнить файл микрокода с микрокодом в устройстве", {202, 112, 85, 28});
  // These need an open connection first; the layouts that the session posts enable them through
  // setControlEnabled.
  for (QPushButton* b : {Button4, Button5, Button6, BtClCfg}) b->setEnabled(false);
  Label1 = label(firmwareGroup_, "", {15, 146, firmwareGroup_->width() - 30, 16}, "Label1");
  ProgressBar1 = named(new QProgressBar(firmwareGroup_), "ProgressBar1",
                       {15, 164, firmwareGroup_->width() - 30, 14});
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->hide();

  // The service panels, right of the base width; the metrology panel where the FRAM panel is.
  const QRect serviceRect(kClientWidth, 8, kServicePanelWidth, 255);
  framPanel_ = named(new QGroupBox(QStringLiteral("Служебные операции"), this), "GroupBox5",
                     serviceRect);
  Button13 = button(framPanel_, "Button13", "Синхронизировать время", nullptr, {10, 22, 260, 26});
  Button14 = button(framPanel_, "Button14", "Прочитать время", nullptr, {10, 52, 260, 26});
  Button12 = button(framPanel_, "Button12", "Запись FRAM из файла", nullptr, {10, 82, 260, 26});
  Button11 = button(framPanel_, "Button11", "Чтение из FRAM в файл", nullptr, {10, 112, 260, 26});
  Button10 = button(framPanel_, "Button10", "Заполнить FRAM байтом", nullptr, {10, 142, 180, 26});
  Edit1 = named(new QLineEdit(QStringLiteral("0x00"), framPanel_), "Edit1", {196, 144, 74, 22});
  paintBase(Edit1, Qt::white);
  meterPanel_ = named(new QGroupBox(QStringLiteral("Служебные операции"), this), "GroupBox6",
                      serviceRect);
  btGetMeter = button(meterPanel_, "btGetMeter", "Считать метрологически значимую часть ПО",
                      nullptr, {10, 22, 260, 40});
  // Disabled at the start, even once the panel is opened; a posted layout switches them as the
  // group Control::ServicePanel.
  for (QWidget* w : {static_cast<QWidget*>(Button13), static_cast<QWidget*>(Button14),
                     static_cast<QWidget*>(Button12), static_cast<QWidget*>(Button11),
                     static_cast<QWidget*>(Button10), static_cast<QWidget*>(Edit1),
                     static_cast<QWidget*>(btGetMeter)})
    w->setEnabled(false);
  framPanel_->hide();
  meterPanel_->hide();

  // Flat buttons of the title bar area.
  const int top = 2, size = 20, right = kClientWidth - 8;
  // Counted from the right edge in steps of the button size. The last two share one place, because
  // they are the opening and closing arrows of the same panel and take turns.
  SpeedButton1 = flatButton(this, "SpeedButton1", "Hастройки", {right - 3 * size, top, size, size},
                            QStyle::SP_FileDialogDetailedView);
  SpeedButton2 = flatButton(this, "SpeedButton2", "О программе", {right - 2 * size, top, size, size},
                            QStyle::SP_MessageBoxQuestion);
  SpeedButton3 = flatButton(this, "SpeedButton3", "настройки", {right - size, top, size, size},
                            QStyle::SP_ArrowRight);
  SpeedButton4 = flatButton(this, "SpeedButton4", "настройки", {right - size, top, size, size},
                            QStyle::SP_ArrowLeft);
  SpeedButton3->hide();
  SpeedButton4->hide();

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  N1 = PopupMenu1->addAction(QStringLiteral("Не подтверждать выход"));
  N1->setObjectName(QStringLiteral("N1"));
  N1->setCheckable(true);
  about1 = PopupMenu1->addAction(QStringLiteral("About"));
  about1->setObjectName(QStringLiteral("about1"));

  // A small frameless tool window near the window's corner stands in for a balloon tip.
  notice_ = new QFrame(this, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                 Qt::WindowDoesNotAcceptFocus);
  notice_->setAttribute(Qt::WA_ShowWithoutActivating);
  notice_->setObjectName(QStringLiteral("notice"));
  notice_->setFrameShape(QFrame::Box);
  auto* noticeLayout = new QVBoxLayout(notice_);
  auto* title = new QHBoxLayout;
  auto* icon = new QLabel(notice_);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(16, 16));
  auto* titleText = new QLabel(QStringLiteral("<b>Уведомление</b>"), notice_);
  titleText->setObjectName(QStringLiteral("noticeTitle"));
  title->addWidget(icon);
  title->addWidget(titleText, 1);
  noticeLayout->addLayout(title);
  auto* text = new QLabel(QString::fromUtf8(kNoticeText), notice_);
  text->setObjectName(QStringLiteral("noticeText"));
  noticeLayout->addWidget(text);
  notice_->hide();

  // Has to come after all controls exist, since it measures their texts and moves neighbours
  // together.
  fitTextsToFonts();

  // eventFilter takes the wheel on the port field, the click into the serial number, and clicks on
  // the empty area of the four groups.
  port_select->installEventFilter(this);
  Edit2->installEventFilter(this);
  for (QWidget* g : {static_cast<QWidget*>(linkGroup_), static_cast<QWidget*>(settingsGroup_),
                     static_cast<QWidget*>(deviceGroup_), static_cast<QWidget*>(firmwareGroup_)})
    g->installEventFilter(this);
}

// The controls keep their sizes where the font shows their texts in full; where it does not, a
// control grows by the least that is needed (a service panel with its buttons), and a field
// moves clear of its label's text.
void TForm1::fitTextsToFonts() {
  QComboBox* lists[] = {speed_select, parity_select, protocol_select};
  // The left column as wide as its titles and the texts of its panels need; the right column
  // gives up what it takes, its controls keeping their sizes while they fit.
  const int inset = serialPanel_->x();
  // The column starts from its designed 168 and grows to the widest need found. For a control
  // inside a panel that is its x, its text's width and the panel's inset of 2 on both sides.
  int leftColumn = std::max({kLeftColumnWidth, widthForTitle(linkGroup_), widthForTitle(settingsGroup_)});
  for (QWidget* w : {static_cast<QWidget*>(cbConnectSerial), static_cast<QWidget*>(cbLockUSB)})
    leftColumn = std::max(leftColumn, 2 * inset + w->x() + widthForText(w));
  for (QComboBox* c : lists) leftColumn = std::max(leftColumn, 2 * inset + c->x() + widthForText(c) + 2);
  // If the left column needs 180, grow is 12: the panels become 176 wide, and the right groups
  // start 12 further right and lose 12 in width, so the window keeps its size.
  if (const int grow = leftColumn - linkGroup_->width(); grow > 0) {
    for (QGroupBox* g : {linkGroup_, settingsGroup_}) g->resize(leftColumn, g->height());
    for (QWidget* p : {serialPanel_, ethPanel_, usbPanel_}) p->resize(leftColumn - 2 * inset, p->height());
    for (QGroupBox* g : {deviceGroup_, firmwareGroup_})
      g->setGeometry(g->x() + grow, g->y(), g->width() - grow, g->height());
    // The open button keeps its place at the group's right, the recent files end before it.
    Button2->move(Button2->x() - grow, Button2->y());
    ComboBox2->resize(ComboBox2->width() - grow, ComboBox2->height());
    // Kept in a member because selectLink sets the list's geometry again at each change of link
    // and has to end it at the same edge.
    deviceListRight_ = std::min(deviceListRight_, deviceGroup_->width() - kGroupMargin);
    cbCurrentDev->resize(deviceListRight_ - cbCurrentDev->x(), cbCurrentDev->height());
    for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(ProgressBar1)})
      w->resize(firmwareGroup_->width() - 30, w->height());
  }
  const int listRight = serialPanel_->width() - 2;
  // The three lists take the width of the neediest one, so that their edges stay in line, but end
  // 2 before the panel's right edge: in a panel of 164, a list at 76 can reach 162 - 76 = 86.
  int listWidth = speed_select->width();
  for (QComboBox* c : lists) listWidth = std::max(listWidth, std::min(widthForText(c), listRight - c->x()));
  for (QComboBox* c : lists) c->resize(listWidth, c->height());
  const std::pair<QLabel*, QWidget*> labelled[] = {
      {portLabel_, port_select},   {speed_label, speed_select}, {parity_label, parity_select},
      {proto_label, protocol_select}, {adrLabel_, adr_select}, {ipLabel_, eConnectIP},
      {snLabel_, eConnectSerial},  {Label2, Edit2}};
  // Comes after the lists were widened, because keepClear holds on to a field's right edge and
  // moves the left one.
  for (const auto& [l, f] : labelled) keepClear(l, f);
  // The IP and S/N fields stay one under the other.
  const int ethFields = std::max(eConnectIP->x(), eConnectSerial->x());
  for (QLineEdit* f : {eConnectIP, eConnectSerial})
    f->setGeometry(ethFields, f->y(), f->x() + f->width() - ethFields, f->height());
  growForText(cbConnectSerial, ethPanel_->width());
  growForText(cbLockUSB, usbPanel_->width());
  growForText(Button8, firmwareGroup_->width() - 8);

  int panelWidth = kServicePanelWidth;
  // The 20 are the margins of 10 at either side of the button.
  for (QPushButton* b : {Button13, Button14, Button12, Button11, btGetMeter})
    panelWidth = std::max(panelWidth, widthForText(b) + 20);
  // The button and the byte field share a row: with the designed sizes 180 + 6 + 74 + 20 = 280,
  // just the default panel width.
  const int fillRow = widthForText(Button10) + 6 + Edit1->width() + 20;
  panelWidth = std::max(panelWidth, fillRow);
  servicePanelWidth_ = panelWidth;
  for (QGroupBox* panel : {framPanel_, meterPanel_}) panel->resize(panelWidth, panel->height());
  for (QPushButton* b : {Button13, Button14, Button12, Button11, btGetMeter})
    b->resize(panelWidth - 20, b->height());
  // The field goes to the right margin and the button fills the rest. At 280 the field starts at
  // 280 - 10 - 74 = 196, and the button becomes 196 - 6 - 10 = 180 wide.
  Edit1->move(panelWidth - 10 - Edit1->width(), Edit1->y());
  Button10->resize(Edit1->x() - 6 - Button10->x(), Button10->height());
}

void TForm1::connectHandlers() {
  // The clicked signal comes from the user alone, not from setChecked, so selectLink can set the
  // three buttons without calling itself again.
  connect(rbCOM, &QRadioButton::clicked, this, [this] { selectLink(ConnectionType::Serial); });
  connect(rbETH, &QRadioButton::clicked, this, [this] { selectLink(ConnectionType::Ethernet); });
  connect(rbUSB, &QRadioButton::clicked, this, [this] { selectLink(ConnectionType::Usb); });

  UpDown1->onStep([this](int delta) { setPort(stepPort(portNumber_, delta)); });
  // A text that is not a port leaves portNumber_ at the last good value, which is what a session
  // and the settings use. setText does not send textEdited, so setPort does not come back here.
  connect(port_select, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (const auto port = portFromFieldText(s(text))) portNumber_ = *port;
  });
  UpDown2->onStep([this](int delta) {
    // A text that is no address counts as 0, so the arrows also lead out of a bad entry.
    const int address = addressFromText(s(adr_select->text())).value_or(0);
    adr_select->setText(QString::number(stepAddress(address, delta)));
  });

  connect(eConnectIP, &QLineEdit::textChanged, this, [this] { validateIp(); });
  connect(cbConnectSerial, &QCheckBox::clicked, this, [this] { applyPanelRules(); });
  connect(cbLockUSB, &QCheckBox::clicked, this, [this] { lockUsbClicked(); });
  connect(btUpdateUSB, &QToolButton::clicked, this, [this] { refreshUsbList(); });
  // The activated signal reports a choice by the user. The many setCurrentIndex calls in this
  // class do not send it, so identify can move the selection without starting over.
  connect(cbCurrentDev, qOverload<int>(&QComboBox::activated), this, [this] { deviceChanged(); });

  connect(Edit2, &QLineEdit::textEdited, this, [this](const QString& t) { serialFieldEdited(t); });
  connect(Button8, &QPushButton::clicked, this, [this] { session_->pressSetSerial(); });

  connect(ComboBox2, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    if (index < 0) return;
    // The entry's own text is the path, while the line above the list may show a verdict. It is
    // copied before updateRecent clears the list it came from.
    const std::string path = s(ComboBox2->itemText(index));
    // The session image is read anew by the next procedure; the window leaves it alone.
    updateRecent(path);
    firmwarePath_ = recent_[0];
    ComboBox2->setToolTip(q(firmwarePath_));
    // The next tick with an idle worker does the identification, so choosing a file during a
    // session is harmless to that session's image.
    session_->state().identifyRequest = true;
  });
  connect(Button2, &QToolButton::clicked, this, [this] {
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (const QString folder = dialogFolder(); !folder.isEmpty()) dialog.setDirectory(folder);
    dialog.setNameFilters(nameFilters("Hex File|*.mhx;*.hex;"));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      chooseFirmware(s(dialog.selectedFiles().first()));
  });

  // A USB device held by another program is reported before the session is involved at all.
  connect(Button1, &QPushButton::clicked, this, [this] {
    if (!refuseBusyUsbDevice()) pressTimed(&Session::pressAuto);
  });
  connect(Button3, &QPushButton::clicked, this, [this] {
    if (!refuseBusyUsbDevice()) pressTimed(&Session::pressConnect);
  });
  connect(Button4, &QPushButton::clicked, this, [this] { session_->pressErase(); });
  connect(Button5, &QPushButton::clicked, this, [this] { session_->pressProgram(); });
  connect(Button6, &QPushButton::clicked, this, [this] { session_->pressVerify(); });
  connect(BtClCfg, &QPushButton::clicked, this, [this] { session_->pressResetCfg(); });

  const std::pair<QPushButton*, std::uint16_t> service[] = {
      {Button13, mask::kClockSet}, {Button14, mask::kClockRead}, {Button12, mask::kFramWrite},
      {Button11, mask::kFramRead}, {Button10, mask::kFramFill},  {btGetMeter, mask::kMetrology}};
  // The pair's names are copied into new captures because a structured binding cannot be captured
  // directly before C++20.
  for (const auto& [b, bit] : service)
    connect(b, &QPushButton::clicked, this, [this, b = b, bit = bit] { serviceClicked(b, bit); });
  connect(Edit1, &QLineEdit::textChanged, this, [this] { validateFillByte(); });
  // The field got its text before the signal was connected, so the session's copy has to be set
  // once by hand.
  validateFillByte();

  connect(SpeedButton1, &QToolButton::clicked, this, [this] { openSettingsWindow(); });
  connect(SpeedButton2, &QToolButton::clicked, this, [this] { openAboutWindow(); });
  connect(SpeedButton3, &QToolButton::clicked, this, [this] { toggleServicePanel(); });
  connect(SpeedButton4, &QToolButton::clicked, this, [this] { toggleServicePanel(); });
  // The toggled signal also comes from setChecked, so the flag follows the menu entry whoever
  // changes it.
  connect(N1, &QAction::toggled, this, [this](bool on) { noCloseQuestion_ = on; });
  connect(about1, &QAction::triggered, this, [this] { openAboutWindow(); });
}

// ---- Settings ---------------------------------------------------------------------------------

void TForm1::restoreSettings(const WindowStart& start) {
  const PersistedSettings p = loadSettings();
  for (QRadioButton* rb : {rbCOM, rbETH, rbUSB}) rb->setVisible(true);

  const ConnectionChoice connection = parseConnectionText(p.connection);
  // Set before selectLink, which writes the port field from it.
  portNumber_ = connection.port;
  QRadioButton* rb = connection.type == ConnectionType::Ethernet ? rbETH
                     : connection.type == ConnectionType::Usb    ? rbUSB
                                                                 : rbCOM;
  rb->setChecked(true);
  // Called explicitly, because setChecked does not send the clicked signal. It fills the device
  // list, in which the stored device is looked for further down.
  selectLink(connection.type);

  speed_select->setCurrentIndex(listIndexOf(kSpeedTexts, p.speed));
  parity_select->setCurrentIndex(listIndexOf(kParityTexts, p.parity));
  protocol_select->setCurrentIndex(listIndexOf(kProtocolTexts, p.protocol));
  adr_select->setText(QString::number(addressFromText(p.address).value_or(0)));
  // One to ten decimal digits are taken over; an empty text, a sign or a blank makes the field
  // fall back to "1".
  const bool serialIsNumber =
      !p.connectSerial.empty() && p.connectSerial.size() <= 10 &&
      p.connectSerial.find_first_not_of("0123456789") == std::string::npos;
  eConnectSerial->setText(serialIsNumber ? q(p.connectSerial) : QStringLiteral("1"));
  cbConnectSerial->setChecked(p.ethBroadcast);

  // Empty stored values are skipped: the first stored file is entry 0 wherever it was kept.
  recent_ = {};
  std::size_t kept = 0;
  for (const std::string& file : p.lastFiles)
    if (!file.empty() && kept < recent_.size()) recent_[kept++] = file;
  // A file given at the start takes the first place, ahead of what was stored.
  if (!start.openFile.empty()) recent_[0] = start.openFile;
  firmwarePath_ = recent_[0];
  // With an empty path nothing is listed, which fits: the stored files were moved together, so an
  // empty first entry means that there are none.
  updateRecent(firmwarePath_);

  // For USB the list shows what is plugged in now, and a stored name is not looked for.
  if (link_ != ConnectionType::Usb) {
    const int named = cbCurrentDev->findText(q(p.device));
    if (cbCurrentDev->count() > 0) cbCurrentDev->setCurrentIndex(named >= 0 ? named : 0);
  }
  lastDevice_ = p.lastDevice;
  noCloseQuestion_ = p.noReqClose != 0;
  N1->setChecked(noCloseQuestion_);
  if (!p.ip.empty()) eConnectIP->setText(q(p.ip));

  // Identifies again, this time with the stored file and device in place; the run inside
  // selectLink came before the file was known.
  deviceChanged();
  validateIp();
  // A stored address that does not pass the check is replaced, so the window does not open with a
  // field marked as wrong.
  if (!ipTextValid(s(eConnectIP->text()))) {
    eConnectIP->setText(QStringLiteral("192.168.0.10"));
    paintBase(eConnectIP, Qt::white);
  }
}

// Reads the widgets as they stand, except for the port, the last device, the close question and
// the recent files, which the window keeps in members. restoreSettings is the way back.
PersistedSettings TForm1::currentSettings() const {
  PersistedSettings p;
  p.connection = connectionText(link_, portNumber_);
  p.speed = s(speed_select->currentText());
  p.parity = s(parity_select->currentText());
  p.protocol = s(protocol_select->currentText());
  p.address = s(adr_select->text());
  p.connectSerial = s(eConnectSerial->text());
  p.ethBroadcast = cbConnectSerial->isChecked();
  p.device = s(cbCurrentDev->currentText());
  p.lastDevice = lastDevice_;
  p.noReqClose = noCloseQuestion_ ? 1 : 0;
  p.ip = s(eConnectIP->text());
  for (std::size_t i = 0; i < recent_.size(); ++i) p.lastFiles[i] = recent_[i];
  return p;
}

// A failure is shown and nothing more: the window closes all the same.
void TForm1::saveSettingsAtClose() {
  const std::string failure = saveSettings(currentSettings());
  if (!failure.empty())
    QMessageBox::warning(this, QStringLiteral("ZQ BootLoader"), QString::fromStdString(failure));
}

// ---- Link, device, file -----------------------------------------------------------------------

void TForm1::selectLink(ConnectionType type) {
  // Taken before the list is refilled, so that a device with the same name can be selected again
  // under the new link.
  const std::string shown = s(cbCurrentDev->currentText());
  if (type == ConnectionType::Usb) {
    // The lock is given back on choosing USB unless a session is running, and the box then shows
    // the lock's real state.
    if (lock_->held() && !session_->state().sessionActive.load()) lock_->release();
    cbLockUSB->setChecked(lock_->held());
    // Remembers the device chosen under a serial or Ethernet link, because the USB list replaces
    // it; the way back looks for it if the shown USB name is not found.
    if (link_ != ConnectionType::Usb && !shown.empty()) lastDevice_ = shown;
    if (link_ != ConnectionType::Usb) {
      // Registered on the change to USB and not on a repeated click. The callback just queues the
      // work, so the list is changed from the window's event loop, whichever thread reports the
      // device.
      usb_->watch([this] {
        QMetaObject::invokeMethod(this, [this] {
          // A running USB session owns the list (its device comes back under a new path
          // when it restarts into its bootloader); the list follows once it is over.
          if (link_ != ConnectionType::Usb || session_->state().usbSessionActive.load()) return;
          // While a device is open the earlier entries are kept, and the list is rebuilt from
          // them.
          if (!usb_->deviceOpen()) usbEntries_ = usb_->enumerate();
          fillDeviceList(ConnectionType::Usb);
          identify();
        }, Qt::QueuedConnection);
      });
    }
  } else {
    port_select->setText(q(portFieldText(portNumber_)));
    usb_->stopWatching();
  }
  // Changed this late on purpose: the comparisons above need the link that was in use before.
  link_ = type;
  rbCOM->setChecked(type == ConnectionType::Serial);
  rbETH->setChecked(type == ConnectionType::Ethernet);
  rbUSB->setChecked(type == ConnectionType::Usb);
  serialPanel_->setVisible(type == ConnectionType::Serial);
  ethPanel_->setVisible(type == ConnectionType::Ethernet);
  usbPanel_->setVisible(type == ConnectionType::Usb);
  btUpdateUSB->setVisible(type == ConnectionType::Usb);
  // The refresh button covers 18 to 44, so the USB list starts at 50; without the button it starts
  // at 18.
  const int listLeft = type == ConnectionType::Usb ? 50 : 18;
  cbCurrentDev->setGeometry(listLeft, 20, deviceListRight_ - listLeft, 24);
  // The service panel depends on the device. It is closed here, and deviceChanged offers its
  // button again if the new device has one.
  SpeedButton3->hide();
  SpeedButton4->hide();
  framPanel_->hide();
  meterPanel_->hide();
  setFixedSize(baseWidth_, kClientHeight);

  if (type == ConnectionType::Usb) {
    usbEntries_ = usb_->enumerate();
    fillDeviceList(type);
  } else {
    cbCurrentDev->clear();
    for (std::string_view name : deviceNames(type)) cbCurrentDev->addItem(q(name));
    // The name shown before comes first, then the last one used outside USB, then the top of the
    // list.
    int index = cbCurrentDev->findText(q(shown));
    if (index < 0) index = cbCurrentDev->findText(q(lastDevice_));
    cbCurrentDev->setCurrentIndex(index >= 0 ? index : 0);
  }
  session_->state().connectionType = static_cast<int>(type);
  // This also decides the panels and the connection rules, so link_, the list and connectionType
  // have to be set by now.
  deviceChanged();
  if (type != ConnectionType::Usb) session_->state().appliedUiState = 0xFFFF;  // lay out anew
}

void TForm1::fillDeviceList(ConnectionType type) {
  if (type != ConnectionType::Usb) return;
  // The selection is kept by name, as the entry's position may change when a device is plugged in
  // or out; if the name is gone, the first line is selected.
  const QString shown = cbCurrentDev->currentText();
  cbCurrentDev->clear();
  for (const UsbListEntry& e : usbEntries_) cbCurrentDev->addItem(q(e.name));
  // The line saying that there is no device has no entry behind it, so usbKindOf gives -1 for it.
  if (usbEntries_.empty()) cbCurrentDev->addItem(QString::fromUtf8(kNoUsbDeviceText));
  const int index = cbCurrentDev->findText(shown);
  cbCurrentDev->setCurrentIndex(index >= 0 ? index : 0);
  // Makes the applied state differ from the posted one, so the next tick lays out the buttons
  // again; that layout depends on whether there are USB entries.
  session_->state().appliedUiState = 0xFFFF;
}

void TForm1::refreshUsbList() {
  usbEntries_ = usb_->enumerate();
  fillDeviceList(ConnectionType::Usb);
  identify();
}

// -1 stands for a position without an entry, such as no selection or the "no device" line. An
// entry may carry a negative kind of its own, which refuseBusyUsbDevice looks at.
int TForm1::usbKindOf(int entry) const {
  if (entry < 0 || entry >= static_cast<int>(usbEntries_.size())) return -1;
  return usbEntries_[static_cast<std::size_t>(entry)].kind;
}

// The worker has let go of the session image and the sector map (the window may read a file).
bool TForm1::workerIdle() const {
  const SessionState& state = session_->state();
  return !state.sessionActive.load() && !state.workerRun.load() && !session_->passRunning();
}

// The session's copy of the selection is set first, so it is right even when identify has to be
// put off.
void TForm1::deviceChanged() {
  session_->state().currentDevice = cbCurrentDev->currentIndex();
  identify();
}

void TForm1::identify() {
  // Identification fills the sector map that the worker also uses, so it must not run beside it.
  // onTimerTick repeats the call once the worker is idle.
  if (!workerIdle()) {
    session_->state().identifyRequest = true;  // once the session is over
    return;
  }
  IdentifyRequest request;
  request.connection = link_;
  request.device = cbCurrentDev->currentIndex() < 0 ? 0 : cbCurrentDev->currentIndex();
  request.firmwarePath = firmwarePath_;
  // The kinds go in the order of the list, so that the entry number that comes back can be used as
  // a list index.
  for (const UsbListEntry& e : usbEntries_) request.usbKinds.push_back(e.kind);
  TextReport report;
  const IdentifyOutcome outcome = identifyFirmware(request, field_, *sectors_, report);
  // The reset comes first, so a USB entry found for the file wins over it.
  if (outcome.resetDeviceSelection && cbCurrentDev->count() > 0) cbCurrentDev->setCurrentIndex(0);
  if (outcome.selectedUsbEntry >= 0) select(cbCurrentDev, outcome.selectedUsbEntry);
  // Written again because the outcome may just have moved the selection.
  session_->state().currentDevice = cbCurrentDev->currentIndex();
  // Sets the shown line alone; the paths in the list stay. The cursor goes to the start so that a
  // long verdict shows its beginning.
  ComboBox2->setEditText(q(field_.text));
  ComboBox2->lineEdit()->setCursorPosition(0);
  // The list shows as much of the verdict as fits; its hint has the path and the whole verdict.
  if (!firmwarePath_.empty())
    ComboBox2->setToolTip(field_.text.empty() ? q(firmwarePath_)
                                              : q(firmwarePath_) + QLatin1Char('\n') + q(field_.text));
  ComboBox2->paint(QColor(field_.colour.red, field_.colour.green, field_.colour.blue));

  const std::string name = s(cbCurrentDev->currentText());
  // An open service panel is closed when the name changes, not when the same device is identified
  // again, for example after choosing another file.
  decideServicePanels(name != shownDeviceName_);
  shownDeviceName_ = name;
  applyPanelRules();
}

void TForm1::decideServicePanels(bool deviceNameChanged) {
  if (deviceNameChanged) {
    framPanel_->hide();
    meterPanel_->hide();
    SpeedButton3->hide();
    SpeedButton4->hide();
    setFixedSize(baseWidth_, kClientHeight);
  }
  const DeviceIndex device = cbCurrentDev->currentIndex();
  BtClCfg->setVisible(resetCfgShown(link_, device));
  const ServicePanelKind kind = servicePanelFor(link_, device, usbKindOf(device));
  if (kind == ServicePanelKind::None) return;
  // A visible closing arrow means that the panel is open, and the opening arrow has to stay hidden
  // then.
  if (!SpeedButton4->isVisible()) SpeedButton3->show();
  SpeedButton3->setToolTip(QStringLiteral("Cлужебные операции"));
  SpeedButton4->setToolTip(QStringLiteral("Cлужебные операции"));
}

void TForm1::toggleServicePanel() {
  const DeviceIndex device = cbCurrentDev->currentIndex();
  const ServicePanelKind kind = servicePanelFor(link_, device, usbKindOf(device));
  // The window's width itself tells whether the panel is open, so whatever resets it to baseWidth_
  // closes the panel. With the default panel it grows by 280 + 13 = 293.
  if (width() == baseWidth_) {
    setFixedSize(baseWidth_ + servicePanelWidth_ + kServicePanelGap, kClientHeight);
    framPanel_->setVisible(kind == ServicePanelKind::FramClock);
    meterPanel_->setVisible(kind == ServicePanelKind::Metrology);
    SpeedButton3->hide();
    SpeedButton4->show();
  } else {
    setFixedSize(baseWidth_, kClientHeight);
    SpeedButton4->hide();
    SpeedButton3->show();
  }
}

void TForm1::applyPanelRules() {
  const DeviceIndex device = cbCurrentDev->currentIndex();
  if (link_ == ConnectionType::Ethernet) {
    const bool shown = connectBySerialShown(device);
    cbConnectSerial->setVisible(shown);
    eConnectSerial->setVisible(shown);
    snLabel_->setVisible(shown);
    // The number field can be used just while the box is ticked and is itself enabled, so it
    // follows a layout that disables the box.
    eConnectSerial->setEnabled(cbConnectSerial->isChecked() && cbConnectSerial->isEnabled());
    return;
  }
  if (link_ == ConnectionType::Usb) return;
  cbConnectSerial->hide();
  eConnectSerial->hide();
  snLabel_->hide();
  // The engine's rules get the present choices and return the ones the device permits, along with
  // which lists may be changed. Running them again after each device change or layout keeps the
  // panel in step.
  const SerialPanel panel = applySerialPanelRules(device, speed_select->currentIndex(),
                                                  parity_select->currentIndex(),
                                                  protocol_select->currentIndex());
  select(speed_select, panel.speed);
  select(parity_select, panel.parity);
  select(protocol_select, panel.protocol);
  // The lists follow the rules only while the connection settings are enabled at all.
  const bool idle = rbCOM->isEnabled();
  speed_select->setEnabled(idle && panel.speedEnabled);
  parity_select->setEnabled(idle && panel.parityEnabled);
  protocol_select->setEnabled(idle && panel.protocolEnabled);
  adr_select->setEnabled(idle && panel.addressEnabled);
  speed_label->setEnabled(speed_select->isEnabled());
  parity_label->setEnabled(parity_select->isEnabled());
  proto_label->setEnabled(protocol_select->isEnabled());
  adrLabel_->setEnabled(adr_select->isEnabled());
  UpDown2->setEnabled(adr_select->isEnabled());
}

void TForm1::updateRecent(const std::string& path) {
  // Without a path neither the list nor the recent files change.
  if (path.empty()) return;
  recent_ = updateRecentFiles(recent_, path);
  ComboBox2->clear();
  for (const std::string& entry : recent_)
    if (!entry.empty()) ComboBox2->addItem(q(entry));
  // This shows the path for the moment; identify then puts the verdict over it.
  ComboBox2->setCurrentIndex(0);
}

// The common way in for the file dialog and a dropped file. The path is stored before identify,
// which reads it from the member.
void TForm1::chooseFirmware(const std::string& path) {
  if (path.empty()) return;
  firmwarePath_ = path;
  ComboBox2->setToolTip(q(firmwarePath_));
  updateRecent(path);
  identify();
}

QString TForm1::dialogFolder() const {
  if (firmwarePath_.empty()) return {};
  const QFileInfo file(q(firmwarePath_));
  const QString folder = file.absolutePath();
  // An empty result leaves the dialog in its own starting folder, for a file whose folder is gone.
  return QFileInfo(folder).isDir() ? folder : QString();
}

// Sets the number and the field together, so the arrows and the wheel cannot let them drift apart.
void TForm1::setPort(int port) {
  portNumber_ = port;
  port_select->setText(q(portFieldText(port)));
}

void TForm1::validateIp() {
  paintBase(eConnectIP, ipTextValid(s(eConnectIP->text())) ? QColor(Qt::white) : kInvalidColour);
}

void TForm1::validateFillByte() {
  const bool valid = fillByteTextValid(s(Edit1->text()));
  paintBase(Edit1, valid ? QColor(Qt::white) : kInvalidColour);
  // The text is handed over even when it is wrong; fillByteValid tells the session whether it can
  // be used.
  session_->state().fillByteText.set(s(Edit1->text()));
  session_->state().fillByteValid = valid;
}

void TForm1::lockUsbClicked() {
  if (!cbLockUSB->isChecked()) {
    // During a USB session the lock stays held although the box is cleared.
    if (lock_->held() && !session_->state().usbSessionActive.load()) lock_->release();
    return;
  }
  // If another program holds the lock, the box goes back to clear, so a tick means that the lock
  // was obtained.
  if (!lock_->take()) {
    QMessageBox::warning(this, QString::fromLatin1(kErrorCaption), QString::fromUtf8(kUsbBusyText));
    cbLockUSB->setChecked(false);
  }
}

void TForm1::serialFieldEdited(const QString& text) {
  const std::optional<std::uint32_t> serial = serialFromFieldText(s(text));
  if (!serial) return;  // "error" stays as it is
  session_->state().deviceSerial = *serial;
  serialRuleAppliedFor_ = *serial;  // the user's number, not the device's: the rule leaves it
  if (*serial == kSerialNotSet) Edit2->setText(q(kSerialNotSetText));
}

// A listed USB device that another program holds has no kind: a session with it could only be
// refused as an unsupported device, so the window says what the matter is instead.
bool TForm1::refuseBusyUsbDevice() {
  // During a session the press goes on to the session, which decides what it means then.
  if (link_ != ConnectionType::Usb || session_->state().sessionActive.load()) return false;
  const int entry = cbCurrentDev->currentIndex();
  // The "no device" line has no entry and is not a busy device, so it is let through.
  if (entry < 0 || entry >= static_cast<int>(usbEntries_.size())) return false;
  if (usbEntries_[static_cast<std::size_t>(entry)].kind >= 0) return false;
  frontEnd_->showError(std::string(kUsbDeviceBusyText));
  return true;
}

// A running service operation is stopped from the button that started it, which reads
// "Cancel" meanwhile (as "Program" and "Verify" do): the step stops at its next check.
void TForm1::serviceClicked(QPushButton* button, std::uint16_t bit) {
  // The second click on the running button: an empty mask asks the step to stop, and the button is
  // disabled so that the request is made once.
  if (runningService_ == button) {
    session_->setMask(0);
    button->setEnabled(false);
    return;
  }
  session_->pressService(bit);
  // A step that is over before the next tick has posted its ready state already: it is laid out
  // anew, so that the buttons the service state disabled come back.
  session_->state().appliedUiState = 0xFFFF;
  // The operation may have been refused, or be over already. In either case there is nothing to
  // cancel, and the button keeps its caption.
  if (session_->state().commandMask.load() != bit ||
      session_->state().postedUiState.load() != ui::kService)
    return;
  runningService_ = button;
  runningServiceCaption_ = button->text();
  button->setText(QStringLiteral("Cancel"));
  button->setEnabled(true);
}

// Called on each tick outside the service state, so it has to do nothing when no operation was
// started.
void TForm1::endServiceCancel() {
  if (runningService_ == nullptr) return;
  runningService_->setText(runningServiceCaption_);
  runningService_ = nullptr;
}

void TForm1::holdTimer(bool hold) {
  // Once closing has begun the timer stays stopped, even if a hold is released while closeEvent
  // waits.
  if (hold)
    Timer1->stop();
  else if (!closing_)
    Timer1->start();
}

// No tick can come in during the press, not even if the press runs an event loop of its own, so
// the state is laid out after the press has settled it.
void TForm1::pressTimed(void (Session::*press)()) {
  Timer1->stop();
  (session_.get()->*press)();
  Timer1->start();
}

void TForm1::openSettingsWindow() {
  TForm4 form(N1->isChecked(), programPath_, this);
  form.exec();
  // After a cancel neither the menu entry nor the flag is touched.
  if (!form.cancelled()) {
    N1->setChecked(form.noCloseQuestion());
    noCloseQuestion_ = form.noCloseQuestion();
  }
}

void TForm1::openAboutWindow() {
  TForm2 form(this);
  form.exec();
}

// Takes the focus out of an input field when the user clicks beside it; the port field, for one,
// reacts to the wheel just while it has the focus.
void TForm1::focusSettingsPanel() {
  QWidget* panel = serialPanel_->isVisible() ? serialPanel_
                   : ethPanel_->isVisible()  ? ethPanel_
                                             : usbPanel_;
  panel->setFocus();
}

// ---- Engine side ------------------------------------------------------------------------------

std::vector<QWidget*> TForm1::widgetsOf(Control control) const {
  // The engine names controls by their role, and this is the one place that turns a role into
  // widgets. A group such as ConnectionSettings is switched as a whole; applyPanelRules then
  // narrows it down for the device.
  switch (control) {
    case Control::Auto: return {Button1};
    case Control::Connect: return {Button3};
    case Control::Erase: return {Button4};
    case Control::Program: return {Button5};
    case Control::Verify: return {Button6};
    case Control::ResetCfg: return {BtClCfg};
    case Control::OpenFile: return {Button2};
    case Control::FileList: return {ComboBox2};
    case Control::SetSerial: return {Button8};
    case Control::SerialField: return {Edit2};
    case Control::IpField: return {eConnectIP};
    case Control::ConnectBySerialBox: return {cbConnectSerial};
    case Control::ConnectSerialField: return {eConnectSerial};
    case Control::UsbRefresh: return {btUpdateUSB};
    case Control::DeviceList: return {cbCurrentDev};
    case Control::ConnectionSettings:
      return {rbCOM,     rbETH,         rbUSB,         portLabel_,   port_select,
              UpDown1,   speed_label,   speed_select,  parity_label, parity_select,
              proto_label, protocol_select, adrLabel_, adr_select,   UpDown2};
    case Control::ServicePanel:
      return {Button13, Button14, Button12, Button11, Button10, btGetMeter, Edit1};
    case Control::Count: break;
  }
  return {};
}

void TForm1::setControlEnabled(Control control, bool enabled) {
  for (QWidget* w : widgetsOf(control)) w->setEnabled(enabled);
}

void TForm1::hideSerialNumberField() {
  Label2->hide();
  Edit2->hide();
  Button8->hide();
  // Forgetting the number makes the rule run again in the next session, even for a device with the
  // same number.
  serialRuleAppliedFor_.reset();
}

// The serial-number field follows the device's number: the rule is applied when the field first
// shows a number for the session's device and again whenever the device's number changes, never
// over what the user is typing (each keystroke sets the number the rule was applied for).
void TForm1::updateSerialField() {
  SessionState& state = session_->state();
  const std::uint32_t serial = state.deviceSerial.load();
  if (serial == 0) {  // not read yet: a new session reads its device's number anew
    serialRuleAppliedFor_.reset();
    return;
  }
  if (serialRuleAppliedFor_ == serial) return;
  serialRuleAppliedFor_ = serial;
  // Taken from the session's state, which is what the serial-number rule is about.
  const auto type = static_cast<ConnectionType>(state.connectionType.load());
  const DeviceIndex device = state.currentDevice.load();
  const int usbKind = type == ConnectionType::Usb ? usbKindOf(device) : -1;
  // Whether a number can be set depends on the device's procedure: a step with the kWriteSerial
  // bit has to be in it. Without a procedure the answer is no.
  const Procedure* row = procedureFor(type, device, usbKind);
  const bool hasSerialStep =
      row != nullptr && std::any_of(row->steps.begin(), row->steps.end(), [](const Step& step) {
        return step.bit == mask::kWriteSerial;
      });
  const SerialFieldRule rule = serialFieldRule(type, device, hasSerialStep);
  if (!rule.shown) {
    Label2->hide();
    Edit2->hide();
    Button8->hide();
    state.serialButtonAllowed = false;
    state.serialEditAllowed = false;
    return;
  }
  Label2->show();
  Edit2->show();
  // The one case in which the user may type a number: the device reports none, and the rule
  // permits setting it.
  if (serial == kSerialNotSet && rule.settable) {
    Button8->show();
    Edit2->setText(q(kSerialNotSetText));
    // An automatic update or a service operation keeps both disabled until it is over.
    const std::uint16_t posted = state.postedUiState.load();
    const bool busy = posted == ui::kAuto || posted == ui::kService;
    Edit2->setEnabled(!busy);
    Button8->setEnabled(!busy);
    // These two flags go into buttonLayout by way of applyLayout, so a later layout enables the
    // field and its button again when they were disabled here.
    state.serialButtonAllowed = true;
    state.serialEditAllowed = true;
    return;
  }
  // A number that is set, or that may not be set, is shown for reading.
  Edit2->setText(q(serialFieldText(serial)));
  Button8->hide();
  Edit2->setEnabled(false);
  state.serialButtonAllowed = false;
  state.serialEditAllowed = false;
}

void TForm1::hideSerialButton() { Button8->hide(); }

SessionInputs TForm1::sessionInputs() const {
  SessionInputs in;
  in.connection = link_;
  in.device = cbCurrentDev->currentIndex();
  LinkSettings& l = in.link;
  l.portNumber = portNumber_;
  // With nothing selected the first speed is used. The texts have to be plain numbers, since
  // std::stoul throws on others.
  const int speed = speed_select->currentIndex();
  l.userBaud = static_cast<std::uint32_t>(
      std::stoul(std::string(kSpeedTexts[static_cast<std::size_t>(speed < 0 ? 0 : speed)])));
  l.parityIndex = parity_select->currentIndex();
  l.protocolIndex = protocol_select->currentIndex();
  l.address = addressFromText(s(adr_select->text())).value_or(0);
  l.firmwarePath = firmwarePath_;
  l.ipAddress = s(eConnectIP->text());
  l.connectBySerial = cbConnectSerial->isChecked();
  l.serialNumberText = s(eConnectSerial->text());
  // The kind has a meaning for USB alone; other links get the same -1 as an unknown entry.
  l.usbKind = link_ == ConnectionType::Usb ? usbKindOf(in.device) : -1;
  return in;
}

void TForm1::applyLayout(std::uint16_t code) {
  LayoutInputs in;
  const SessionState& state = session_->state();
  in.serialButtonAllowed = state.serialButtonAllowed.load();
  in.serialEditAllowed = state.serialEditAllowed.load();
  in.usbSelectedAndEmpty = link_ == ConnectionType::Usb && usbEntries_.empty();
  const std::optional<ButtonLayout> layout = buttonLayout(code, in);
  // A code without a layout changes nothing in the window.
  if (!layout) return;
  QPushButton* captioned[] = {Button1, Button3, Button4, Button5, Button6};
  // The captions come by position, so the array above has to keep the order in which the layout
  // lists them.
  for (std::size_t i = 0; i < 5; ++i) captioned[i]->setText(q(layout->captions[i]));
  // The slot number is the value of the Control enumeration. Unchanged leaves a control as an
  // earlier layout or the panel rules set it.
  for (std::size_t slot = 0; slot < kControlCount; ++slot) {
    const Enable e = layout->enable[slot];
    if (e != Enable::Unchanged) setControlEnabled(static_cast<Control>(slot), e == Enable::On);
  }
  if (!layout->connectHint.empty()) Button3->setToolTip(q(layout->connectHint));
  // Last, because the loop above may have enabled the connection settings as a whole, and the
  // rules then disable what this device does not permit.
  if (layout->applySerialPanelRules) applyPanelRules();
}

// ---- Status display ---------------------------------------------------------------------------

void TForm1::onTimerTick() {
  SessionState& state = session_->state();
  try {
    Label1->setText(q(state.statusText()));
    if (state.identifyRequest.load() && workerIdle()) {
      // Cleared before the call, so a request that identify itself makes is not lost.
      state.identifyRequest = false;
      identify();
    }
    if (state.sessionActive.load()) {
      updateSerialField();
      if (state.progressVisible.load()) {
        ProgressBar1->show();
        ProgressBar1->setValue(state.progressPercent.load());
      } else if (ProgressBar1->isVisible()) {
        ProgressBar1->hide();
      }
    } else {
      // The lock serves USB. If the user changed to another link during a session, it is given
      // back here once the session is over.
      if (link_ != ConnectionType::Usb && lock_->held()) {
        lock_->release();
        cbLockUSB->setChecked(false);
      }
      // Outside a session the status line stays empty, whatever text the state still holds.
      Label1->clear();
      ProgressBar1->hide();
      if (Edit2->isVisible()) hideSerialNumberField();
    }
    // The USB list follows what changed while a USB session ran.
    if (state.usbSessionActive.load()) {
      usbSessionSeen_ = true;
    } else if (usbSessionSeen_ && workerIdle()) {
      usbSessionSeen_ = false;
      if (link_ == ConnectionType::Usb) refreshUsbList();
    }
    // The exchange reads and clears the flag in one step, so one finished update gives one notice.
    // 100 ticks of 10 ms keep it up for about a second, and another update in that time starts the
    // count again.
    if (state.autoDone.exchange(false)) {
      noticeCountdown_ = 100;
      showNotice();
    }
    if (noticeCountdown_ > 0 && --noticeCountdown_ == 0) removeNotice();
    // Read once, so the comparison, the layout and the record use the same value even if the
    // worker posts a new state in between. The next tick then finds the difference.
    const std::uint16_t posted = state.postedUiState.load();
    if (posted != ui::kService) endServiceCancel();
    if (posted != state.appliedUiState.load()) {
      applyLayout(posted);
      state.appliedUiState = posted;
      if (layoutObserver_) layoutObserver_(posted);
    }
  } catch (const std::exception&) {
    session_->reportError("error: fail to process Timer1");
    session_->finishSession();
  }
}

void TForm1::showNotice() {
  const QPoint at = frameGeometry().topLeft() + QPoint(15, 15);
  // The platform's balloon tip where it has one, else the window's own frame.
  if (systemNotice_ && systemNotice_->show(static_cast<std::uintptr_t>(winId()), at.x(), at.y(),
                                           "Уведомление", kNoticeText))
    return;
  notice_->adjustSize();
  notice_->move(at);
  notice_->show();
}

void TForm1::removeNotice() {
  // Both forms are hidden, so it need not be remembered which one was shown.
  if (systemNotice_) systemNotice_->hide();
  notice_->hide();
}

// ---- Events -----------------------------------------------------------------------------------

void TForm1::closeEvent(QCloseEvent* event) {
  // The wait below serves events, so a second close request can arrive during it; closing_ keeps
  // the question from coming up again.
  if (!noCloseQuestion_ && !closing_) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("ZQ BootLoader"),
                    QString::fromUtf8(kCloseQuestion), QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("closeQuestion"));
    if (box.exec() != QMessageBox::Yes) {
      event->ignore();
      return;
    }
  }
  // Set before the wait, so that holdTimer does not start the timer again.
  closing_ = true;
  Timer1->stop();
  frontEnd_->closeAll();
  session_->setMask(0);
  session_->finishSession();
  // Events have to be served while waiting: the worker may be carrying a call over to this thread,
  // and a plain join would leave both waiting for each other.
  while (session_->passRunning() || session_->state().workerRun.load()) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The worker goes first, so that it no longer uses the serial and TCP links when they are
  // closed.
  session_->retireWorker();
  links_->serial().close();
  links_->tcp().close();
  saveSettingsAtClose();
  event->accept();
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  // Whatever carries addresses is let in; dropEvent looks closer.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  // Several files at once, or an address that is not a local file, are accepted as a drop and have
  // no effect.
  if (urls.size() == 1 && urls.first().isLocalFile())
    chooseFirmware(s(urls.first().toLocalFile()));
  event->acceptProposedAction();
}

void TForm1::contextMenuEvent(QContextMenuEvent* event) { PopupMenu1->popup(event->globalPos()); }

void TForm1::mousePressEvent(QMouseEvent* event) {
  focusSettingsPanel();
  QWidget::mousePressEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == port_select && event->type() == QEvent::Wheel) {
    // The wheel over the focused port field steps the port; it is always taken.
    if (port_select->hasFocus()) {
      const int dy = static_cast<QWheelEvent*>(event)->angleDelta().y();
      // One step per wheel event, whatever its angle: +120 and +240 both add one. Events without
      // vertical movement change nothing.
      if (dy != 0) setPort(stepPort(portNumber_, dy > 0 ? +1 : -1));
    }
    return true;
  }
  if (watched == Edit2 && event->type() == QEvent::MouseButtonRelease) {
    // Done on release because the press places the cursor and would clear the selection. The event
    // goes on to the field as usual.
    Edit2->selectAll();
    return false;
  }
  if (event->type() == QEvent::MouseButtonPress &&
      (watched == linkGroup_ || watched == settingsGroup_ || watched == deviceGroup_ ||
       watched == firmwareGroup_)) {
    // The event is not consumed here, so the group still handles the click itself.
    focusSettingsPanel();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace zq::window
