// The completion notice as a balloon tip of the common controls, and the Windows form of the
// ".mhx" association: the three class values written for the user
// (HKEY_CURRENT_USER\Software\Classes), what counts as associated when the user's and the
// machine's classes disagree, unticking, and the machine-wide association of an installer for
// all users. HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE
// are redirected to keys of the test's own for each test.
#include <windows.h>
#include <commctrl.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "app/window/file_association.h"
#include "app/window/settings_form.h"
#include "app/window/system_notice.h"

using namespace zq::window;

namespace {

const std::string kProgram = "C:/Program Files/ZQ BootLoader/zqbootloader.exe";
const std::wstring kNative = L"C:\\Program Files\\ZQ BootLoader\\zqbootloader.exe";
const std::wstring kOther = L"D:\\old\\zqbootloader.exe";

std::wstring command(const std::wstring& program) { return L"\"" + program + L"\" \"%1\""; }

bool writeClass(HKEY root, const std::wstring& key, const std::wstring& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(root, (L"Software\\Classes\\" + key).c_str(), 0, nullptr, 0, KEY_WRITE,
                      nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  const LONG rc = RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

bool writeAssociation(HKEY root, const std::wstring& program, const std::wstring& openCommand) {
  return writeClass(root, L".mhx", L"MHXFile") &&
         writeClass(root, L"MHXFile\\DefaultIcon", program + L",0") &&
         writeClass(root, L"MHXFile\\shell\\open\\command", openCommand);
}

std::optional<std::wstring> readClass(HKEY root, const std::wstring& key) {
  wchar_t text[1024];
  DWORD size = sizeof text;
  if (RegGetValueW(root, (L"Software\\Classes\\" + key).c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                   text, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(text);
}

bool classKeyExists(HKEY root, const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, (L"Software\\Classes\\" + key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return false;
  RegCloseKey(h);
  return true;
}

// The visible tooltip windows of this thread.
std::vector<HWND> shownTips() {
  std::vector<HWND> tips;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM out) -> BOOL {
        wchar_t name[64];
        if (GetClassNameW(w, name, 64) && std::wstring(name) == TOOLTIPS_CLASSW && IsWindowVisible(w))
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&tips));
  return tips;
}

QString text(const std::optional<std::wstring>& v) {
  return v ? QString::fromStdWString(*v) : QStringLiteral("<missing>");
}

}  // namespace

class WindowWin32Test : public QObject {
  Q_OBJECT

  std::wstring base_;
  HKEY root_ = nullptr;  // the test's key, holding "user" and "machine"
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;

  // HKEY_LOCAL_MACHINE becomes the test's machine key.
  void redirectMachine(REGSAM access) {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (machine_ != nullptr) RegCloseKey(machine_);
    QCOMPARE(RegOpenKeyExW(root_, L"machine", 0, access, &machine_), ERROR_SUCCESS);
    QCOMPARE(RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_), ERROR_SUCCESS);
  }

 private slots:
  void init() {
    base_ = L"Software\\ZQAssociationTest" + std::to_wstring(GetCurrentProcessId());
    HKEY machine = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &root_, nullptr),
             ERROR_SUCCESS);
    QCOMPARE(RegCreateKeyExW(root_, L"user", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user_, nullptr),
             ERROR_SUCCESS);
    QCOMPARE(RegCreateKeyExW(root_, L"machine", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &machine,
                             nullptr),
             ERROR_SUCCESS);
    RegCloseKey(machine);
    QCOMPARE(RegOverridePredefKey(HKEY_CURRENT_USER, user_), ERROR_SUCCESS);
    redirectMachine(KEY_ALL_ACCESS);
  }
  void cleanup() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegCloseKey(user_);
    RegCloseKey(machine_);
    RegCloseKey(root_);
    root_ = user_ = machine_ = nullptr;
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, base_.c_str());
  }

  // The balloon shows the notice's text, owned by the window, until it is removed; there is none
  // for a handle that is no window. (Its title and icon cannot be read back here: Wine's common
  // controls do not answer TTM_GETTITLE.)
  void balloonNotice() {
    const HWND owner = CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPED, 100, 100, 300, 200,
                                       nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    QVERIFY(owner != nullptr);
    const std::unique_ptr<SystemNotice> notice = makeSystemNotice();
    QVERIFY(notice != nullptr);
    QVERIFY(!notice->show(0x1, 115, 115, "Уведомление", "Все операции успешно завершены"));
    QVERIFY(shownTips().empty());
    QVERIFY(notice->show(reinterpret_cast<std::uintptr_t>(owner), 115, 115, "Уведомление",
                         "Все операции успешно завершены"));
    const std::vector<HWND> tips = shownTips();
    QCOMPARE(tips.size(), std::size_t{1});
    QVERIFY(GetWindowLongPtrW(tips[0], GWL_STYLE) & TTS_BALLOON);
    QVERIFY(GetWindowLongPtrW(tips[0], GWL_EXSTYLE) & WS_EX_TOPMOST);
    QCOMPARE(GetWindow(tips[0], GW_OWNER), owner);
    wchar_t shown[128] = {};
    TOOLINFOW tool{};
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    QVERIFY(SendMessageW(tips[0], TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(&tool)));
    QCOMPARE(tool.uFlags & (TTF_TRACK | TTF_SUBCLASS), UINT{TTF_TRACK | TTF_SUBCLASS});
    tool.lpszText = shown;
    SendMessageW(tips[0], TTM_GETTEXTW, 128, reinterpret_cast<LPARAM>(&tool));
    QCOMPARE(QString::fromWCharArray(shown), QStringLiteral("Все операции успешно завершены"));
    notice->hide();
    QVERIFY(shownTips().empty());
    notice->hide();  // twice is nothing
    DestroyWindow(owner);
  }

  // Ticking writes the three values for the user, with the program's own Windows path; the
  // machine's classes stay untouched.
  void tickingWritesTheUsersClasses() {
    QVERIFY(!isAssociated(kProgram));
    QCOMPARE(QString::fromStdString(setAssociation(true, kProgram)), QString());
    QCOMPARE(text(readClass(HKEY_CURRENT_USER, L".mhx")), QStringLiteral("MHXFile"));
    QCOMPARE(text(readClass(HKEY_CURRENT_USER, L"MHXFile\\DefaultIcon")),
             QString::fromStdWString(kNative + L",0"));
    QCOMPARE(text(readClass(HKEY_CURRENT_USER, L"MHXFile\\shell\\open\\command")),
             QString::fromStdWString(command(kNative)));
    QVERIFY(!classKeyExists(HKEY_LOCAL_MACHINE, L".mhx"));
    QVERIFY(!classKeyExists(HKEY_LOCAL_MACHINE, L"MHXFile"));
    QVERIFY(isAssociated(kProgram));
  }

  // What is in effect: the user's classes, else the machine's; another copy of the program,
  // or a command in another form, is not this program's association.
  void associationInEffect_data() {
    QTest::addColumn<QString>("user");     // "": none, "this", "other", "unquoted"
    QTest::addColumn<QString>("machine");  // the same
    QTest::addColumn<bool>("associated");
    QTest::newRow("nothing") << "" << "" << false;
    QTest::newRow("the user's, this program") << "this" << "" << true;
    QTest::newRow("the user's, another copy") << "other" << "" << false;
    QTest::newRow("the user's, unquoted command") << "unquoted" << "" << false;
    QTest::newRow("the machine's, this program") << "" << "this" << true;
    QTest::newRow("the machine's, another copy") << "" << "other" << false;
    QTest::newRow("the user's another copy over the machine's") << "other" << "this" << false;
    QTest::newRow("the user's over the machine's another copy") << "this" << "other" << true;
  }
  void associationInEffect() {
    QFETCH(QString, user);
    QFETCH(QString, machine);
    QFETCH(bool, associated);
    for (auto [root, who] : {std::pair{HKEY_CURRENT_USER, user}, std::pair{HKEY_LOCAL_MACHINE, machine}}) {
      if (who == "this") QVERIFY(writeAssociation(root, kNative, command(kNative)));
      if (who == "other") QVERIFY(writeAssociation(root, kOther, command(kOther)));
      if (who == "unquoted") QVERIFY(writeAssociation(root, kNative, kNative + L" \"%1\""));
    }
    QCOMPARE(isAssociated(kProgram), associated);
    // The settings window shows it; its box makes it this program's at once, and "Отмена"
    // keeps that.
    TForm4 form(false, kProgram);
    form.show();
    auto* box = form.findChild<QCheckBox*>(QStringLiteral("CheckBox3"));
    QCOMPARE(box->isChecked(), associated);
    if (!associated) {
      box->click();
      QVERIFY(box->isChecked());
      QVERIFY(isAssociated(kProgram));
    }
    form.findChild<QPushButton*>(QStringLiteral("Button2"))->click();
    QVERIFY(isAssociated(kProgram));
  }

  // Unticking removes ".mhx" and "MHXFile" with all below, also what other programs added.
  void untickingRemovesTheUsersKeys() {
    QCOMPARE(QString::fromStdString(setAssociation(true, kProgram)), QString());
    QVERIFY(writeClass(HKEY_CURRENT_USER, L"MHXFile\\shell\\edit\\command", L"notepad.exe \"%1\""));
    QCOMPARE(QString::fromStdString(setAssociation(false, kProgram)), QString());
    QVERIFY(!classKeyExists(HKEY_CURRENT_USER, L".mhx"));
    QVERIFY(!classKeyExists(HKEY_CURRENT_USER, L"MHXFile"));
    QVERIFY(!isAssociated(kProgram));
    // Nothing to remove is no failure.
    QCOMPARE(QString::fromStdString(setAssociation(false, kProgram)), QString());
  }

  // The installer's association for all users goes too where the machine's classes may be
  // written (an administrator; Wine's user always is one, so the refusal an ordinary user gets
  // cannot be shown here).
  void machineWideAssociationOfTheInstaller() {
    QVERIFY(writeAssociation(HKEY_LOCAL_MACHINE, kNative, command(kNative)));
    QVERIFY(writeAssociation(HKEY_CURRENT_USER, kNative, command(kNative)));
    QCOMPARE(QString::fromStdString(setAssociation(false, kProgram)), QString());
    QVERIFY(!classKeyExists(HKEY_CURRENT_USER, L"MHXFile"));
    QVERIFY(!classKeyExists(HKEY_LOCAL_MACHINE, L"MHXFile"));
    QVERIFY(!classKeyExists(HKEY_LOCAL_MACHINE, L".mhx"));
    QVERIFY(!isAssociated(kProgram));
  }
};

QTEST_MAIN(WindowWin32Test)
#include "window_win32_test.moc"
