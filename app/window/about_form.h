// The About window, TForm2: the program's name, purpose, version and build date drawn onto the
// background picture, the maker's lines and two links.
#pragma once

#include <QDialog>

#include <string>

namespace zq::window {

// The version label's text: the file version as shown ("1.4.2  Build:177"), four blanks and
// the build date ("27.04.2016").
std::string aboutVersionText(const std::string& fileVersion, const std::string& compilerDate);

class TForm2 final : public QDialog {
 public:
  explicit TForm2(QWidget* parent = nullptr);
  // The texts drawn onto the picture, in drawing order (for tests).
  const QStringList& drawnTexts() const { return drawn_; }

 private:
  QStringList drawn_;
};

}  // namespace zq::window
