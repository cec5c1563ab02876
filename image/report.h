// Where readers, links and steps leave their texts: the status line and the last error.
// The session state implements it; tests and the console identification use TextReport.
#pragma once

#include <mutex>
#include <string>

namespace zq {

class Report {
 public:
  virtual ~Report() = default;
  virtual void setStatusText(std::string text) = 0;
  virtual std::string statusText() const = 0;
  virtual void setLastError(std::string text) = 0;
  virtual std::string lastError() const = 0;
};

// A text that one thread replaces as a whole and another reads.
class SharedText {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    value_ = std::move(text);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

class TextReport : public Report {
 public:
  void setStatusText(std::string text) override { status_.set(std::move(text)); }
  std::string statusText() const override { return status_.get(); }
  void setLastError(std::string text) override { error_.set(std::move(text)); }
  std::string lastError() const override { return error_.get(); }

 private:
  SharedText status_;
  SharedText error_;
};

}  // namespace zq
