// The main window, TForm1: the link and its settings, the device, the firmware file, the
// session buttons, the service panels, the persisted settings, drag and drop of one file and
// the USB lock. Its 10-ms timer draws the session state (status line, progress bar,
// serial-number field, button layout, completion notice).
#pragma once

#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "app/window/field_rules.h"
#include "app/window/system_notice.h"
#include "app/window/usb_devices.h"
#include "catalogue/device_settings.h"
#include "engine/front_end.h"
#include "image/identify.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;
class QToolButton;

namespace zq {

class ComPort;
class GlobalLock;
class HidBackend;
class LinkSet;
class SerialLink;
class Session;
class TcpLink;
class Tusb;
class UdpLink;
class UsbLink;
class SectorMap;

namespace window {

class UpDown;
class WindowFrontEnd;
class FirmwareList;

// What the window starts with besides the stored settings.
struct WindowStart {
  std::string openFile;     // the single command-line argument
  std::string programPath;  // this program, for the file association
  // The USB list; nullptr: the system's USB link (the HID backend the device settings name),
  // which the window then also updates through.
  UsbDevices* usb = nullptr;
  GlobalLock* globalLock = nullptr;  // nullptr: the window makes the named lock itself
};

inline constexpr int kClientWidth = 579;
inline constexpr int kClientHeight = 271;

inline constexpr const char* kNoUsbDeviceText = "Не обнаружено подключенных устройств";
inline constexpr const char* kUsbBusyText = "Соединение USB уже занято другой программой";
inline constexpr const char* kUsbDeviceBusyText = "Устройство занято другим приложением";
inline constexpr const char* kNoticeText = "Все операции успешно завершены";
inline constexpr const char* kCloseQuestion = "Выйти из приложения?";

class TForm1 final : public QWidget {
 public:
  TForm1(const DeviceSettings& settings, WindowStart start, QWidget* parent = nullptr);
  ~TForm1() override;

  Session& session() { return *session_; }
  WindowFrontEnd& frontEnd() { return *frontEnd_; }
  const FirmwareField& firmwareField() const { return field_; }
  std::string firmwarePath() const { return firmwarePath_; }
  const RecentFiles& recentFiles() const { return recent_; }
  bool noCloseQuestion() const { return noCloseQuestion_; }
  int baseWidth() const { return baseWidth_; }
  int noticeCountdown() const { return noticeCountdown_; }

  // The 10-ms tick (public so that tests can drive it directly).
  void onTimerTick();
  // Called after each button layout the tick applies, with its state (for tests and tools that
  // follow the window).
  void setLayoutObserver(std::function<void(std::uint16_t)> observer) {
    layoutObserver_ = std::move(observer);
  }

  // The login window holds the tick while it is open.
  void holdTimer(bool hold);

  // Front-end side of the engine, on the window thread.
  void setControlEnabled(Control control, bool enabled);
  void hideSerialNumberField();
  void hideSerialButton();
  SessionInputs sessionInputs() const;

  // Selection and file handling, as the handlers do them.
  void selectLink(ConnectionType type);
  void chooseFirmware(const std::string& path);  // the open dialog or a drop
  void refreshUsbList();                          // the refresh button
  // Where the file dialogs open: the current firmware file's folder (empty: none known).
  QString dialogFolder() const;
  // Settings: what the window would write at its close.
  PersistedSettings currentSettings() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildControls();
  void fitTextsToFonts();
  void connectHandlers();
  void restoreSettings(const WindowStart& start);
  void saveSettingsAtClose();

  void fillDeviceList(ConnectionType type);
  void deviceChanged();
  bool workerIdle() const;
  void identify();
  void applyPanelRules();
  void decideServicePanels(bool deviceNameChanged);
  void toggleServicePanel();
  void applyLayout(std::uint16_t code);
  void updateRecent(const std::string& path);
  void setPort(int port);
  void validateIp();
  void validateFillByte();
  void lockUsbClicked();
  void serialFieldEdited(const QString& text);
  void updateSerialField();
  bool refuseBusyUsbDevice();
  void serviceClicked(QPushButton* button, std::uint16_t bit);
  void endServiceCancel();
  void openSettingsWindow();
  void openAboutWindow();
  void showNotice();
  void removeNotice();
  void focusSettingsPanel();
  void pressTimed(void (Session::*press)());
  std::vector<QWidget*> widgetsOf(Control control) const;
  ConnectionType link() const { return link_; }
  int usbKindOf(int entry) const;

  const DeviceSettings& settings_;
  std::string programPath_;
  UsbDevices* usb_;
  std::unique_ptr<GlobalLock> ownLock_;
  GlobalLock* lock_;

  std::unique_ptr<SectorMap> sectors_;
  std::unique_ptr<LinkSet> links_;
  std::unique_ptr<UsbDevices> ownUsb_;  // over the links' USB device list, so it goes before it
  std::unique_ptr<WindowFrontEnd> frontEnd_;
  std::unique_ptr<Session> session_;

  // Window state.
  ConnectionType link_ = ConnectionType::Serial;
  int portNumber_ = 1;
  bool noCloseQuestion_ = false;
  std::string lastDevice_;
  RecentFiles recent_{};
  std::string firmwarePath_;
  std::vector<UsbListEntry> usbEntries_;
  FirmwareField field_;
  std::string shownDeviceName_;
  int baseWidth_ = kClientWidth;
  int servicePanelWidth_ = 280;  // the service panels, as wide as their buttons need
  int deviceListRight_ = 361;    // the device list's right edge in its group
  int noticeCountdown_ = 0;
  bool closing_ = false;
  bool usbSessionSeen_ = false;
  std::optional<std::uint32_t> serialRuleAppliedFor_;  // the number the field rule last saw
  QPushButton* runningService_ = nullptr;  // the service button that reads "Cancel"
  QString runningServiceCaption_;
  std::function<void(std::uint16_t)> layoutObserver_;

  // Controls, named as on the form.
  QGroupBox* linkGroup_ = nullptr;
  QRadioButton* rbCOM = nullptr;
  QRadioButton* rbETH = nullptr;
  QRadioButton* rbUSB = nullptr;
  QGroupBox* settingsGroup_ = nullptr;
  QWidget* serialPanel_ = nullptr;
  QLabel* portLabel_ = nullptr;
  QLineEdit* port_select = nullptr;
  UpDown* UpDown1 = nullptr;
  QLabel* speed_label = nullptr;
  QComboBox* speed_select = nullptr;
  QLabel* parity_label = nullptr;
  QComboBox* parity_select = nullptr;
  QLabel* proto_label = nullptr;
  QComboBox* protocol_select = nullptr;
  QLabel* adrLabel_ = nullptr;
  QLineEdit* adr_select = nullptr;
  UpDown* UpDown2 = nullptr;
  QWidget* ethPanel_ = nullptr;
  QLabel* ipLabel_ = nullptr;
  QLineEdit* eConnectIP = nullptr;
  QCheckBox* cbConnectSerial = nullptr;
  QLabel* snLabel_ = nullptr;
  QLineEdit* eConnectSerial = nullptr;
  QWidget* usbPanel_ = nullptr;
  QCheckBox* cbLockUSB = nullptr;
  QGroupBox* deviceGroup_ = nullptr;
  QToolButton* btUpdateUSB = nullptr;
  QComboBox* cbCurrentDev = nullptr;
  QGroupBox* firmwareGroup_ = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QPushButton* Button8 = nullptr;
  FirmwareList* ComboBox2 = nullptr;
  QToolButton* Button2 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  QPushButton* Button5 = nullptr;
  QPushButton* Button6 = nullptr;
  QPushButton* BtClCfg = nullptr;
  QLabel* Label1 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QGroupBox* framPanel_ = nullptr;
  QPushButton* Button13 = nullptr;
  QPushButton* Button14 = nullptr;
  QPushButton* Button12 = nullptr;
  QPushButton* Button11 = nullptr;
  QPushButton* Button10 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QGroupBox* meterPanel_ = nullptr;
  QPushButton* btGetMeter = nullptr;
  QToolButton* SpeedButton1 = nullptr;
  QToolButton* SpeedButton2 = nullptr;
  QToolButton* SpeedButton3 = nullptr;
  QToolButton* SpeedButton4 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QAction* N1 = nullptr;
  QAction* about1 = nullptr;
  QTimer* Timer1 = nullptr;
  QFrame* notice_ = nullptr;
  std::unique_ptr<SystemNotice> systemNotice_ = makeSystemNotice();
};

}  // namespace window
}  // namespace zq
