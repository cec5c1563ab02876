// The settings window, TForm4: the close-question option (taken over on "ОК") and the ".mhx"
// association (changed at once when its box is clicked).
#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QCheckBox;

namespace zq::window {

class TForm4 final : public QDialog {
 public:
  // `noCloseQuestion` is the working copy shown in CheckBox1; `programPath` is what the
  // association names.
  TForm4(bool noCloseQuestion, std::string programPath, QWidget* parent = nullptr);

  bool cancelled() const { return cancelled_; }
  bool noCloseQuestion() const { return noCloseQuestion_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void associationClicked(bool want);

  std::string programPath_;
  bool cancelled_ = true;
  bool noCloseQuestion_;
  QCheckBox* CheckBox1;
  QCheckBox* CheckBox3;
};

}  // namespace zq::window
