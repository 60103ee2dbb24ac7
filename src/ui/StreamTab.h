#pragma once

#include <QWidget>

#include "ui/StudioContext.h"

class QCheckBox;
class QLabel;
class QStackedWidget;

namespace orvessa {

class BroadcastVideoSurface;
class CardFrame;
class ResultLabel;

// The broadcast tab: the viewport (the teacher's picture, the relay notice, the sync or standby
// notice), the relay card and the four status cards.
class StreamTab final : public QWidget {
 public:
  // The viewport's least height: for a picture (a 16:9 picture 1/10 wider than this is still
  // readable in the smallest window), and for the relay notice.
  static constexpr int previewHeight = 220;
  static constexpr int relayNoticeHeight = 90;

  explicit StreamTab(StudioContext& context, QWidget* parent = nullptr);

  // Re-reads what the node and the lock controller publish.
  void refresh();

  // What the viewport shows now.
  enum class Viewport { relayNotice, surface, lockedPlaceholder, syncing, standby };
  Viewport viewport() const;
  BroadcastVideoSurface* surface() const { return surface_; }
  // The decoding card's state line ("軟體解碼（CPU）", ...).
  QLabel* decodingStatus() const { return decodingStatus_; }
  // The states of the teacher card and the sound card.
  QLabel* teacherStatus() const { return teacherStatus_; }
  QLabel* audioStatus() const { return audioStatus_; }

 private:
  QWidget* makeViewport();
  QWidget* makeRelayCard();
  QWidget* makeStatusCards();
  void showViewport(Viewport viewport);

  StudioContext& context_;
  QLabel* streamState_;
  QStackedWidget* viewport_;
  QLabel* relayLine_;
  BroadcastVideoSurface* surface_;
  CardFrame* relayCard_;
  QCheckBox* relaySwitch_;
  QCheckBox* dualRoleSwitch_;
  // Why a switch of the relay card was refused.
  ResultLabel* relayStatus_;
  QWidget* relayFigures_;
  QLabel* upstreamFigure_;
  QLabel* downstreamFigure_;
  QLabel* portFigure_;
  QLabel* forwardedFigure_;
  QLabel* teacherStatus_;
  QLabel* decodingStatus_;
  QLabel* audioStatus_;
  QString audioStatusText_;  // while the sound can play
  QLabel* lockStatus_;
};

}  // namespace orvessa
