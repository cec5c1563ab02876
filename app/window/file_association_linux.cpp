// The freedesktop form of the association, all in the user's own directories:
//   $XDG_DATA_HOME/mime/packages/zqbootloader-mhx.xml  the MIME type of "*.mhx" files
//   $XDG_DATA_HOME/applications/zqbootloader.desktop    the program, opening one file
//   $XDG_CONFIG_HOME/mimeapps.list                      the program as the type's default
// ($XDG_DATA_HOME defaults to ~/.local/share, $XDG_CONFIG_HOME to ~/.config).
#include "app/window/file_association.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace zq::window {
namespace {

namespace fs = std::filesystem;

// The same type name goes into the MIME package, the desktop entry's MimeType line and the
// mimeapps.list key. The desktop links the three by this text, so they must agree to the letter.
constexpr const char* kMimeType = "application/x-mhxfile";
constexpr const char* kDesktopFile = "zqbootloader.desktop";
constexpr const char* kMimePackage = "zqbootloader-mhx.xml";
constexpr const char* kDefaultsGroup = "[Default Applications]";

// An unset or empty HOME gives the root directory, so the paths built on it stay absolute.
fs::path homeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? fs::path(home) : fs::path("/");
}

// A relative value is ignored, as the XDG base directory rules ask: XDG_DATA_HOME=data gives
// ~/.local/share, while /srv/data is taken as it is.
fs::path xdgDir(const char* variable, const char* fallbackBelowHome) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value == '/') return fs::path(value);
  return homeDir() / fallbackBelowHome;
}

fs::path dataHome() { return xdgDir("XDG_DATA_HOME", ".local/share"); }
fs::path configHome() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

fs::path mimePackagePath() { return dataHome() / "mime" / "packages" / kMimePackage; }
fs::path desktopPath() { return dataHome() / "applications" / kDesktopFile; }
fs::path mimeappsPath() { return configHome() / "mimeapps.list"; }

// A file that cannot be opened reads as empty text. isAssociated then finds nothing in it, and
// withDefault starts from an empty list.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writeText(const fs::path& path, const std::string& text) {
  std::error_code ec;
  // An error here is not looked at by itself: without the directory, opening the temporary file
  // below fails.
  fs::create_directories(path.parent_path(), ec);
  // The new text is written beside the target, so that the rename stays within one file system and
  // swaps the whole file at once; a reader does not meet a half-written mimeapps.list.
  const fs::path temp = path.string() + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Flushing brings out a write error, such as a full disk, before the old file is replaced.
    if (!out.flush()) return false;
  }
  fs::rename(temp, path, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

// One argument of an Exec line (quoted when it needs to be), then the desktop-entry escaping
// of the backslash.
std::string execArgument(const std::string& arg) {
  // An empty argument has to be quoted to exist at all. Bytes from 0x80 up count as plain, so a
  // UTF-8 path with Cyrillic letters needs no quotes.
  bool plain = !arg.empty();
  for (char c : arg) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '-' ||
                      c == '_' || c == '+' || c == ',' || c == ':' ||
                      (static_cast<unsigned char>(c) >= 0x80);
    plain = plain && safe;
  }
  std::string out;
  if (plain) {
    out = arg;
  } else {
    out = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  // The second pass doubles the backslashes that the first one added: a$b becomes "a\$b" with its
  // quotes, then "a\\$b". Reading the entry undoes the two layers in the opposite order.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string execLine(const std::string& programPath) {
  return "Exec=" + execArgument(programPath) + " %f";
}

std::string desktopEntry(const std::string& programPath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=ZQ BootLoader\n"
         "Comment=Программа для обновления микрокода устройств\n" +
         execLine(programPath) +
         "\n"
         "MimeType=" + kMimeType + ";\n"
         "Terminal=false\n"
         "Categories=Utility;\n";
}

std::string mimePackage() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
             "  <mime-type type=\"") +
         kMimeType +
         "\">\n"
         "    <comment>ZQ firmware file</comment>\n"
         "    <glob pattern=\"*.mhx\"/>\n"
         "  </mime-type>\n"
         "</mime-info>\n";
}

// A newline at the end adds no empty last line, so "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool hasLine(const std::string& text, const std::string& wanted) {
  for (const std::string& line : lines(text))
    if (line == wanted) return true;
  return false;
}

std::string defaultKey() { return std::string(kMimeType) + "="; }

// The mimeapps.list with the type's default set to this program (or removed); every other line
// stays as it is.
std::string withDefault(const std::string& text, bool set) {
  // The lines are copied one by one while inDefaults tells whether the current group is the
  // defaults group. The old lines for the type are left out there, and the new one goes in at the
  // end of the group, or in a new group at the end of the text.
  std::vector<std::string> in = lines(text);
  std::vector<std::string> out;
  bool inDefaults = false, seenDefaults = false, written = false;
  auto writeOurs = [&] {
    // The written flag keeps a list with two defaults groups from getting the line twice.
    if (set && !written) out.push_back(defaultKey() + kDesktopFile + ";");
    written = true;
  };
  for (const std::string& line : in) {
    if (!line.empty() && line[0] == '[') {
      if (inDefaults) writeOurs();
      inDefaults = line == kDefaultsGroup;
      seenDefaults = seenDefaults || inDefaults;
      out.push_back(line);
      continue;
    }
    // The same key in another group, such as the added associations, is not touched.
    if (inDefaults && line.rfind(defaultKey(), 0) == 0) continue;
    out.push_back(line);
  }
  if (inDefaults) writeOurs();
  if (set && !seenDefaults) {
    out.push_back(kDefaultsGroup);
    writeOurs();
  }
  std::string result;
  for (const std::string& line : out) result += line + "\n";
  return result;
}

// Tells the desktop's caches that the types and applications changed, where the tools exist.
void notifyDesktop() {
  const QString mimeTool = QStandardPaths::findExecutable(QStringLiteral("update-mime-database"));
  // The call waits for the tool to end, and its exit code is not used: the files are in place
  // whether or not the caches could be rebuilt.
  if (!mimeTool.isEmpty())
    QProcess::execute(mimeTool, {QString::fromStdString((dataHome() / "mime").string())});
  const QString desktopTool =
      QStandardPaths::findExecutable(QStringLiteral("update-desktop-database"));
  if (!desktopTool.isEmpty())
    QProcess::execute(desktopTool,
                      {QString::fromStdString((dataHome() / "applications").string())});
}

}  // namespace

// All three files have to agree. The Exec line is compared whole, so an entry written for another
// program path counts as not associated.
bool isAssociated(const std::string& programPath) {
  const std::string package = readText(mimePackagePath());
  if (package.find(std::string("type=\"") + kMimeType + "\"") == std::string::npos ||
      package.find("pattern=\"*.mhx\"") == std::string::npos)
    return false;
  const std::string entry = readText(desktopPath());
  if (!hasLine(entry, execLine(programPath)) ||
      !hasLine(entry, std::string("MimeType=") + kMimeType + ";"))
    return false;
  bool inDefaults = false;
  for (const std::string& line : lines(readText(mimeappsPath()))) {
    if (!line.empty() && line[0] == '[') inDefaults = line == kDefaultsGroup;
    // The first line for the type in the defaults group decides. Its value may list several
    // programs, and this one has to come first.
    if (inDefaults && line.rfind(defaultKey(), 0) == 0)
      return line.substr(defaultKey().size()).rfind(kDesktopFile, 0) == 0;
  }
  return false;
}

std::string setAssociation(bool want, const std::string& programPath) {
  // A partial association counts as none, so asking for it writes all three files again.
  if (want == isAssociated(programPath)) return {};
  bool ok = true;
  if (want) {
    // The chain stops at the first failure, so the program does not become the default before its
    // type and entry are written.
    ok = writeText(mimePackagePath(), mimePackage()) &&
         writeText(desktopPath(), desktopEntry(programPath)) &&
         writeText(mimeappsPath(), withDefault(readText(mimeappsPath()), true));
  } else {
    std::error_code ec;
    // Removing a file that is not there sets no error, so it counts as done.
    fs::remove(mimePackagePath(), ec);
    ok = !ec;
    fs::remove(desktopPath(), ec);
    ok = ok && !ec;
    // The list belongs to the user and is rewritten without the type's line, not deleted. The
    // write stands before "&& ok" so that it runs even after a failed removal.
    if (fs::exists(mimeappsPath()))
      ok = writeText(mimeappsPath(), withDefault(readText(mimeappsPath()), false)) && ok;
  }
  notifyDesktop();
  if (ok) return {};
  return "Не удалось изменить связь с файлами .mhx: нет права записи в " +
         dataHome().string() + " или " + configHome().string() +
         ". Проверьте права доступа к этим папкам.";
}

}  // namespace zq::window
