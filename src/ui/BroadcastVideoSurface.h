#pragma once

#include <QImage>
#include <QWidget>
#include <memory>

#include "presentation/VideoImage.h"

namespace orvessa {

class BroadcastFrameDelivery;

// The teacher's broadcast in a widget: registered with the frame delivery while it is shown, it
// paints the newest picture scaled to fit with its aspect kept, smoothly, over a transparent
// background, at the device pixel ratio of the screen its window is on. The picture's pixels are
// painted straight from the decoded memory, never copied on the main thread.
class BroadcastVideoSurface final : public QWidget {
 public:
  BroadcastVideoSurface(std::shared_ptr<BroadcastFrameDelivery> frameDelivery,
                        QWidget* parent = nullptr);
  ~BroadcastVideoSurface() override;

  // The picture shown now (none while idle), and how many pictures were set: for tests.
  const VideoImageRef& picture() const { return picture_; }
  // Where the picture is drawn, in the widget's coordinates.
  QRectF pictureRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  class Layer;
  void setPicture(VideoImageRef image);

  std::shared_ptr<BroadcastFrameDelivery> frameDelivery_;
  std::shared_ptr<Layer> layer_;
  VideoImageRef picture_;
  QImage view_;  // over picture_'s pixels
};

}  // namespace orvessa
