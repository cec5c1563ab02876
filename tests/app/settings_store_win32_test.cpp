// The settings store on the registry: the user's key written and read back, the machine-wide
// key read where the user has none. HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE are redirected to
// keys of the test's own for the time of each test.
#include "app/settings_store.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace zq {
namespace {

constexpr const wchar_t* kAppKey = L"Software\\TVR\\BootLoader";

class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = L"Software\\ZQTest" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\user").c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &user_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\machine").c_str(), 0, nullptr,
                                0, KEY_ALL_ACCESS, nullptr, &machine_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, user_), ERROR_SUCCESS);
    ASSERT_EQ(::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_), ERROR_SUCCESS);
  }
  void TearDown() override {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    ::RegCloseKey(user_);
    ::RegCloseKey(machine_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
  }

  // The value's type and bytes under the application key of `root`.
  static DWORD valueType(HKEY root, const wchar_t* name) {
    DWORD type = 0;
    if (::RegGetValueW(root, kAppKey, name, RRF_RT_ANY, &type, nullptr, nullptr) != ERROR_SUCCESS)
      return REG_NONE;
    return type;
  }

  std::wstring base_;
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
};

TEST_F(RegistryStore, MissingKeyLeavesEveryValueEmpty) {
  const PersistedSettings p = loadSettings();
  EXPECT_EQ(p.parity, "");
  EXPECT_EQ(p.connection, "");
  EXPECT_FALSE(p.ethBroadcast);
  EXPECT_EQ(p.noReqClose, 0);
}

TEST_F(RegistryStore, SavedValuesComeBackIncludingCyrillicAndRecentFiles) {
  PersistedSettings p;
  p.connection = "COM7";
  p.speed = "9600";
  p.parity = "Odd";
  p.protocol = "modbus";
  p.address = "12";
  p.device = "LOMAR-3М";
  p.ethBroadcast = true;
  p.noReqClose = 1;
  p.ip = "10.0.0.1";
  p.lastFiles[0] = "C:\\прошивки\\а б.mhx";
  p.lastFiles[9] = "C:\\z.hex";
  saveSettings(p);
  const PersistedSettings q = loadSettings();
  EXPECT_EQ(q.connection, "COM7");
  EXPECT_EQ(q.speed, "9600");
  EXPECT_EQ(q.parity, "Odd");
  EXPECT_EQ(q.protocol, "modbus");
  EXPECT_EQ(q.address, "12");
  EXPECT_EQ(q.device, "LOMAR-3М");
  EXPECT_TRUE(q.ethBroadcast);
  EXPECT_EQ(q.noReqClose, 1);
  EXPECT_EQ(q.ip, "10.0.0.1");
  EXPECT_EQ(q.lastFiles[0], "C:\\прошивки\\а б.mhx");
  EXPECT_EQ(q.lastFiles[1], "");
  EXPECT_EQ(q.lastFiles[9], "C:\\z.hex");
  // Texts as strings, the box and the flag as numbers; written to the user's key only.
  EXPECT_EQ(valueType(HKEY_CURRENT_USER, L"Parity"), static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(valueType(HKEY_CURRENT_USER, L"EthBroadcast"), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(valueType(HKEY_CURRENT_USER, L"NoReqClose"), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(valueType(HKEY_LOCAL_MACHINE, L"Parity"), static_cast<DWORD>(REG_NONE));
}

TEST_F(RegistryStore, EmptyTextsLeaveTheStoredListChoices) {
  PersistedSettings p;
  p.parity = "Even";
  p.speed = "600";
  saveSettings(p);
  p.parity.clear();
  p.speed.clear();
  saveSettings(p);
  const PersistedSettings q = loadSettings();
  EXPECT_EQ(q.parity, "Even");
  EXPECT_EQ(q.speed, "600");
}

// Values another writer left: the machine-wide key when the user has none, booleans and
// numbers as texts.
TEST_F(RegistryStore, TheMachineKeyAndTextualNumbersAreRead) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
            ERROR_SUCCESS);
  const auto putText = [&](const wchar_t* name, const std::wstring& value) {
    ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  };
  putText(L"Protocol", L"modbus");
  putText(L"EthBroadcast", L"true");
  putText(L"NoReqClose", L"1");
  const DWORD address = 17;
  ::RegSetValueExW(k, L"Address", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&address),
                   sizeof address);
  ::RegCloseKey(k);
  PersistedSettings p = loadSettings();
  EXPECT_EQ(p.protocol, "modbus");
  EXPECT_TRUE(p.ethBroadcast);
  EXPECT_EQ(p.noReqClose, 1);
  EXPECT_EQ(p.address, "17");

  // Once the user has a key of their own, it alone counts.
  PersistedSettings mine;
  mine.protocol = "ft3";
  saveSettings(mine);
  p = loadSettings();
  EXPECT_EQ(p.protocol, "ft3");
  EXPECT_FALSE(p.ethBroadcast);
}

}  // namespace
}  // namespace zq
