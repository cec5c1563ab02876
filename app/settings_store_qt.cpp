// The settings store on QSettings: the INI file of organisation "TVR", application
// "BootLoader" in the user's configuration folder.
#include "app/settings_store.h"

#include <QSettings>
#include <QString>
#include <QVariant>

namespace zq {
namespace {

QSettings store() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TVR"),
                   QStringLiteral("BootLoader"));
}

std::string text(const QSettings& s, const char* key) {
  return s.value(QString::fromLatin1(key)).toString().toStdString();
}

void put(QSettings& s, const char* key, const std::string& value) {
  s.setValue(QString::fromLatin1(key), QString::fromStdString(value));
}

}  // namespace

PersistedSettings loadSettings() {
  QSettings s = store();
  PersistedSettings p;
  p.connection = text(s, "Connection");
  p.speed = text(s, "Speed");
  p.parity = text(s, "Parity");
  p.protocol = text(s, "Protocol");
  p.address = text(s, "Address");
  p.connectSerial = text(s, "ConnectSerial");
  p.ethBroadcast = s.value(QStringLiteral("EthBroadcast"), false).toBool();
  p.device = text(s, "Device");
  p.lastDevice = text(s, "LastDevice");
  p.noReqClose = s.value(QStringLiteral("NoReqClose"), 0).toInt();
  p.ip = text(s, "IP");
  for (std::size_t i = 0; i < p.lastFiles.size(); ++i)
    p.lastFiles[i] = text(s, ("LastFile" + std::to_string(i)).c_str());
  return p;
}

std::string saveSettings(const PersistedSettings& p) {
  QSettings s = store();
  if (!s.isWritable())
    return "Настройки не сохранены: нет права записи в " + s.fileName().toStdString();
  put(s, "Connection", p.connection);
  if (!p.speed.empty()) put(s, "Speed", p.speed);
  if (!p.parity.empty()) put(s, "Parity", p.parity);
  if (!p.protocol.empty()) put(s, "Protocol", p.protocol);
  put(s, "Address", p.address);
  put(s, "ConnectSerial", p.connectSerial);
  s.setValue(QStringLiteral("EthBroadcast"), p.ethBroadcast);
  put(s, "Device", p.device);
  put(s, "LastDevice", p.lastDevice);
  s.setValue(QStringLiteral("NoReqClose"), p.noReqClose);
  put(s, "IP", p.ip);
  for (std::size_t i = 0; i < p.lastFiles.size(); ++i)
    put(s, ("LastFile" + std::to_string(i)).c_str(), p.lastFiles[i]);
  s.sync();
  if (s.status() != QSettings::NoError)
    return "Настройки не сохранены: ошибка записи в " + s.fileName().toStdString();
  return {};
}

}  // namespace zq
