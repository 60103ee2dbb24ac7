#pragma once

#include <QWidget>

#include "ui/StudioContext.h"

class QPushButton;

namespace orvessa {

// The about tab: the program and its version, and the update card. This build has no update
// service, so the check stays off; the channel a school wants is kept for when it has one.
class AboutTab final : public QWidget {
 public:
  static constexpr const char* stableTitle = "正式版 (Stable)";
  static constexpr const char* previewTitle = "預覽版 (Beta) ◆";

  explicit AboutTab(StudioContext& context, QWidget* parent = nullptr);

  void refresh();
  void chooseChannel(bool preview);

 private:
  StudioContext& context_;
  QString updateChannel_;
  QPushButton* stableButton_;
  QPushButton* previewButton_;
};

}  // namespace orvessa
