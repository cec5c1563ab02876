#include "app/window/window_front_end.h"

#include <QApplication>
#include <QFileDialog>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <future>
#include <mutex>

#include "app/window/login_form.h"
#include "app/window/main_window.h"
#include "engine/session.h"

namespace zq::window {
namespace {

constexpr const char* kDefaultDialogFilter = "Intel HEX|*.hex";

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

QStringList nameFilters(const std::string& vclFilter) {
  const QStringList parts = q(vclFilter).split(QLatin1Char('|'));
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    out << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return out;
}

std::string withHexExtension(const std::string& path) {
  const std::string ext = ".hex";
  if (path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
    return path;
  return path + ext;
}

void nameApplication() {
  QCoreApplication::setApplicationName(QString::fromLatin1(kErrorCaption));
  QGuiApplication::setApplicationDisplayName(QString());
}

namespace {

// ".hex" of "Intel HEX|*.hex": the extension of the filter's first pattern, empty when the
// pattern names none.
std::string filterExtension(const std::string& vclFilter) {
  const QStringList parts = q(vclFilter).split(QLatin1Char('|'));
  if (parts.size() < 2) return {};
  const QString first = parts[1].split(QLatin1Char(';'), Qt::SkipEmptyParts).value(0);
  if (!first.startsWith(QLatin1String("*.")) || first.size() <= 2 || first.indexOf(QLatin1Char('*'), 1) >= 0)
    return {};
  return first.mid(1).toStdString();
}

}  // namespace

std::string savedFileName(const std::string& chosen, const std::optional<std::string>& filter) {
  const std::string vcl = filter.value_or(kDefaultDialogFilter);
  if (vcl == kDefaultDialogFilter) return withHexExtension(chosen);
  const std::string extension = filterExtension(vcl);
  const std::size_t slash = chosen.find_last_of('/');
  const std::string base = slash == std::string::npos ? chosen : chosen.substr(slash + 1);
  if (extension.empty() || base.find('.') != std::string::npos) return chosen;
  return chosen + extension;
}

WindowFrontEnd::WindowFrontEnd(TForm1& form) : form_(form) {}

bool WindowFrontEnd::onWindowThread() const {
  return QThread::currentThread() == form_.thread();
}

void WindowFrontEnd::onWindow(std::function<void()> call) {
  if (onWindowThread()) {
    call();
    return;
  }
  QMetaObject::invokeMethod(&form_, std::move(call), Qt::QueuedConnection);
}

void WindowFrontEnd::postUiState(std::uint16_t code) {
  onWindow([this, code] {
    if (session_ != nullptr) session_->applyStateMessage(code);
  });
}

void WindowFrontEnd::showError(const std::string& text) {
  box(QMessageBox::Critical, kErrorCaption, text);
}

void WindowFrontEnd::showInformation(const std::string& text) {
  box(QMessageBox::Information, "", text);
}

void WindowFrontEnd::showInformationBox(const std::string& text, const std::string& title) {
  box(QMessageBox::Information, title, text);
}

void WindowFrontEnd::box(QMessageBox::Icon icon, const std::string& title,
                         const std::string& text) {
  if (closing_.load()) return;
  if (onWindowThread()) {
    // Asked for by a handler: modal, the handler goes on once the box is closed.
    QMessageBox b(icon, q(title), q(text), QMessageBox::Ok, &form_);
    track(&b);
    b.exec();
    return;
  }
  // Asked for by the worker: it waits here until the user closed the box (or the window closes).
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  onWindow([this, icon, title = q(title), text = q(text), closed] {
    auto once = std::make_shared<std::once_flag>();
    openBox(icon, title, text, [closed, once] { std::call_once(*once, [&] { closed->set_value(); }); });
  });
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (closing_.load()) return;
  }
}

void WindowFrontEnd::openBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                             std::function<void()> closed) {
  if (closing_.load()) {
    closed();
    return;
  }
  auto* b = new QMessageBox(icon, title, text, QMessageBox::Ok, &form_);
  b->setAttribute(Qt::WA_DeleteOnClose);
  b->setWindowModality(Qt::ApplicationModal);
  QObject::connect(b, &QDialog::finished, b, [closed = std::move(closed)](int) { closed(); });
  track(b);
  b->open();
}

void WindowFrontEnd::requestFileDialog(const FileDialogRequest& request) {
  FileDialogRequest copy;
  copy.kind = request.kind;
  copy.fileName = request.fileName;
  copy.filter = request.filter;
  onWindow([this, copy] { runFileDialog(copy); });
}

void WindowFrontEnd::runFileDialog(const FileDialogRequest& request) {
  if (session_ == nullptr) return;
  if (closing_.load()) {
    session_->answerFileDialog(std::nullopt);
    return;
  }
  const bool save = request.kind == kSaveDialog;
  auto* d = new QFileDialog(&form_);
  d->setObjectName(save ? QStringLiteral("SaveDialog1") : QStringLiteral("OpenDialog2"));
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setOption(QFileDialog::DontUseNativeDialog);
  d->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  d->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  d->setNameFilters(nameFilters(request.filter.value_or(kDefaultDialogFilter)));
  // The dialog asks before it replaces a file under the name with the filter's extension.
  if (save) {
    const std::string extension = filterExtension(request.filter.value_or(kDefaultDialogFilter));
    if (!extension.empty()) d->setDefaultSuffix(q(extension.substr(1)));
  }
  // The dialogs open where the current firmware file lies.
  if (const QString folder = form_.dialogFolder(); !folder.isEmpty()) d->setDirectory(folder);
  if (request.fileName) d->selectFile(q(*request.fileName));
  // A saved name gets the filter's extension; the open dialog takes the name as chosen.
  QObject::connect(d, &QDialog::finished, d, [this, d, save, filter = request.filter](int result) {
    std::optional<std::filesystem::path> answer;
    const QStringList files = d->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty()) {
      std::string name = files.first().toStdString();
      answer = save ? savedFileName(name, filter) : name;
    }
    if (session_ != nullptr) session_->answerFileDialog(answer);
  });
  track(d);
  d->open();
}

void WindowFrontEnd::requestLogin() {
  onWindow([this] { runLogin(); });
}

void WindowFrontEnd::runLogin() {
  if (session_ == nullptr) return;
  if (closing_.load()) {
    session_->answerLogin(std::nullopt);
    return;
  }
  auto* f = new TForm3(session_->settings().loginUser, session_->settings().defaultPassword,
                       &form_);
  f->setAttribute(Qt::WA_DeleteOnClose);
  form_.holdTimer(true);
  QObject::connect(f, &QDialog::finished, f, [this, f](int result) {
    form_.holdTimer(false);
    if (session_ == nullptr) return;
    if (result == QDialog::Accepted)
      session_->answerLogin(f->credentials());
    else
      session_->answerLogin(std::nullopt);
  });
  track(f);
  f->open();
}

void WindowFrontEnd::setEnabled(Control control, bool enabled) {
  onWindow([this, control, enabled] { form_.setControlEnabled(control, enabled); });
}

void WindowFrontEnd::hideSerialNumberField() {
  onWindow([this] { form_.hideSerialNumberField(); });
}

void WindowFrontEnd::hideSerialButton() {
  onWindow([this] { form_.hideSerialButton(); });
}

SessionInputs WindowFrontEnd::sessionInputs() const { return form_.sessionInputs(); }

void WindowFrontEnd::track(QWidget* w) {
  std::erase_if(open_, [](const QPointer<QWidget>& p) { return p.isNull(); });
  open_.emplace_back(w);
}

std::vector<QWidget*> WindowFrontEnd::openWindows() const {
  std::vector<QWidget*> out;
  for (const QPointer<QWidget>& p : open_)
    if (!p.isNull() && p->isVisible()) out.push_back(p.data());
  return out;
}

void WindowFrontEnd::closeAll() {
  closing_ = true;
  for (const QPointer<QWidget>& p : open_) {
    if (p.isNull()) continue;
    auto* d = qobject_cast<QDialog*>(p.data());
    if (d != nullptr && d->isVisible()) d->reject();
  }
  open_.clear();
}

}  // namespace zq::window
