#include "ui/BroadcastVideoSurface.h"

#include <QPainter>

#include "presentation/BroadcastFrameDelivery.h"
#include "presentation/DisplayLayer.h"

namespace orvessa {

// The layer the frame delivery holds (weakly): it lives as long as the widget and forwards to
// it.
class BroadcastVideoSurface::Layer final : public DisplayLayer {
 public:
  explicit Layer(BroadcastVideoSurface& surface) : surface_(surface) {}
  void setContents(VideoImageRef image) override { surface_.setPicture(std::move(image)); }

 private:
  BroadcastVideoSurface& surface_;
};

BroadcastVideoSurface::BroadcastVideoSurface(
    std::shared_ptr<BroadcastFrameDelivery> frameDelivery, QWidget* parent)
    : QWidget(parent), frameDelivery_(std::move(frameDelivery)), layer_(std::make_shared<Layer>(*this)) {
  setObjectName("broadcastVideoSurface");
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
}

BroadcastVideoSurface::~BroadcastVideoSurface() {
  if (frameDelivery_) frameDelivery_->unregisterVideoLayer(layer_);
}

void BroadcastVideoSurface::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Registering sets the current picture at once: a preview opened mid-broadcast shows it.
  if (frameDelivery_) frameDelivery_->registerVideoLayer(layer_);
}

void BroadcastVideoSurface::hideEvent(QHideEvent* event) {
  if (frameDelivery_) frameDelivery_->unregisterVideoLayer(layer_);
  setPicture(nullptr);
  QWidget::hideEvent(event);
}

void BroadcastVideoSurface::setPicture(VideoImageRef image) {
  picture_ = std::move(image);
  if (picture_) {
    // BGRA in memory with alpha 255 is Qt's 32-bit RGB on this little-endian machine. The
    // image only points at the picture, which picture_ keeps alive.
    view_ = QImage(picture_->data(), picture_->width(), picture_->height(),
                   static_cast<qsizetype>(picture_->bytesPerRow()), QImage::Format_RGB32);
  } else {
    view_ = QImage();
  }
  update();
}

QRectF BroadcastVideoSurface::pictureRect() const {
  if (view_.isNull()) return {};
  QSizeF fitted = QSizeF(view_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void BroadcastVideoSurface::paintEvent(QPaintEvent*) {
  if (view_.isNull()) return;
  QPainter painter(this);
  // The backing store is in device pixels already: the painter draws the picture at the
  // screen's own density, smoothed when it is scaled.
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(pictureRect(), view_);
}

}  // namespace orvessa
