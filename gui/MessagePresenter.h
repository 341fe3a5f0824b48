#pragma once

#include <functional>
#include <string>

class QWidget;

namespace mivel {

// Every message box of the window goes through one presenter, so that tests can replace the
// modal dialogs with a recorder.
class MessagePresenter {
 public:
  enum class Icon { kInformation, kWarning, kError };

  virtual ~MessagePresenter() = default;
  virtual void show(const std::string& title, const std::string& text, Icon icon) = 0;
  // OK and Cancel; true only for OK.
  virtual bool confirm(const std::string& title, const std::string& text) = 0;
};

// The real boxes, modal over the main window once there is one.
class DialogPresenter : public MessagePresenter {
 public:
  void setParent(QWidget* parent) { parent_ = parent; }
  void show(const std::string& title, const std::string& text, Icon icon) override;
  bool confirm(const std::string& title, const std::string& text) override;

 private:
  QWidget* parent_ = nullptr;
};

// Runs a request the user made in the window: a refusal (RequestFailed) is shown with its
// message in a box titled "Error", any other failure in one titled "Exception". False when it
// failed.
bool attempt(MessagePresenter& presenter, const std::function<void()>& request);

}  // namespace mivel
