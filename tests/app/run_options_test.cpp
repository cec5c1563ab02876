#include "app/run_options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/command_line.h"
#include "app/console_report.h"
#include "app/json_events.h"

namespace zq {
namespace {

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out{"zqbootloader"};
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The run options leave the paired options exactly as a command line without them has them.
TEST(RunOptions, AreTakenOnlyInOptionPositions) {
  struct Case {
    const char* line;
    const char* rest;  // the arguments left for the paired parser
    bool json, ifChanged, compare, strict;
    const char* backup;
  };
  const Case cases[] = {
      {"-f a.mhx -c com3 -d tibor", "-f a.mhx -c com3 -d tibor", false, false, false, false, ""},
      {"--json -f a.mhx --if-changed -c com3 -d tibor --strict", "-f a.mhx -c com3 -d tibor", true, true, false, true, ""},
      // A value that looks like a run option stays the value it is.
      {"-f --json -c com3 -d tibor", "-f --json -c com3 -d tibor", false, false, false, false, ""},
      {"-p --compare -f a.mhx -c eth -d x --backup /b", "-p --compare -f a.mhx -c eth -d x", false, false, false, false, "/b"},
      // An odd trailing word stays, for the paired parser to ignore.
      {"-f a.mhx -c com3 -d tibor --compare odd", "-f a.mhx -c com3 -d tibor odd", false, false, true, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = words(c.line);
    const RunOptions o = takeRunOptions(args);
    EXPECT_EQ(args, words(c.rest)) << c.line;
    EXPECT_EQ(o.json, c.json) << c.line;
    EXPECT_EQ(o.ifChanged, c.ifChanged) << c.line;
    EXPECT_EQ(o.compare, c.compare) << c.line;
    EXPECT_EQ(o.strict, c.strict) << c.line;
    EXPECT_EQ(o.backupDir, c.backup) << c.line;
    EXPECT_TRUE(o.error.empty()) << c.line;
  }
}

TEST(RunOptions, RefusesWhatCannotRunTogether) {
  for (const char* line : {"-f a -c com3 -d tibor --backup", "-f a -c com3 -d tibor --backup --json",
                           "-f a -c com3 -d tibor --compare --if-changed", "-f a -c com3 -d tibor --compare --backup d"}) {
    std::vector<std::string> args = words(line);
    EXPECT_FALSE(takeRunOptions(args).error.empty()) << line;
  }
}

// The texts of the run and the class a program is told.
TEST(ErrorClass, NamesWhatFailed) {
  struct Case {
    const char* text;
    std::string_view cls;
  };
  const Case cases[] = {
      {"Update cancelled", error_class::kCancelled},
      {"данные по адресу 0x00001000 отличаются от исходных", error_class::kVerifyMismatch},
      {"Device with specified serial number is not found", error_class::kNotFound},
      {"Соединение USB уже занято другой программой", error_class::kBusy},
      {"данного COM-порта не существует", error_class::kPortMissing},
      {"COM-порт занят другим приложением", error_class::kPortBusy},
      {"Неудачная попытка авторизации", error_class::kLogin},
      {"Превышено время ожидания ответа", error_class::kDeviceSilent},
      {"Ошибка передачи (Команда не принята)", error_class::kDeviceRefused},
      {"Ошибка передачи (Устройство не отвечает)", error_class::kTransfer},
      {"Соединение прервано", error_class::kTransfer},
      {"неверная контрольная сумма (строка 2)", error_class::kFile},
      {"попытка записи в защищенный сектор памяти", error_class::kFile},
      {"Refused by --strict: the file ends without its end record", error_class::kFile},
      {"Некорректный IP адрес", error_class::kUsage},
  };
  for (const Case& c : cases) EXPECT_EQ(errorClassOf(c.text), c.cls) << c.text;
}

TEST(EndRecord, IsTheLastRecordOfTheFile) {
  EXPECT_TRUE(endsWithEndRecord("S00600004844521B\r\nS3090000000001020304EE\r\nS70500000000FA\r\n\r\n"));
  EXPECT_TRUE(endsWithEndRecord(":020000040000FA\n:0400000001020304F2\n:00000001FF"));
  // Cut at a record boundary: the data are whole, the end record is gone.
  EXPECT_FALSE(endsWithEndRecord("S00600004844521B\r\nS3090000000001020304EE\r\n"));
  EXPECT_FALSE(endsWithEndRecord(":020000040000FA\n:0400000001020304F2\n"));
  // An end record in the middle does not end the file.
  EXPECT_FALSE(endsWithEndRecord("S70500000000FA\r\nS3090000000001020304EE\r\n"));
  EXPECT_FALSE(endsWithEndRecord(""));
}

}  // namespace
}  // namespace zq
