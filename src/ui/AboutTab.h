#pragma once

#include <QWidget>

#include "ui/StudioContext.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace orvessa {
class ResultLabel;
}

namespace orvessa {

// The about tab: the program and its version, and the update card: the check, the channel, and
// once a newer release is known, its download and the restart into it. A build without an update
// source offers no check; the channel a school wants is kept for when it has one.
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
  QPushButton* checkButton_;
  QPushButton* stableButton_;
  QPushButton* previewButton_;
  QLabel* availableLine_;
  QPushButton* downloadButton_;
  QProgressBar* downloadProgress_;
  QPushButton* restartButton_;
  QLabel* statusLine_;
  // Why a channel change was refused.
  ResultLabel* channelStatus_;
};

}  // namespace orvessa
