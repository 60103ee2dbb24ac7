/*
 * Lays out a card as a heading row holding the title, placed over a body layout that callers fill
 * through body().
 */
#include "ui/CardFrame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace orvessa {

CardFrame::CardFrame(const QString& title, QWidget* parent) : QFrame(parent) {
  setObjectName("card");
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QHBoxLayout;
  title_ = new QLabel(title, this);
  title_->setObjectName("cardTitle");
  heading->addWidget(title_, 1);
  layout->addLayout(heading);
  body_ = new QVBoxLayout;
  layout->addLayout(body_);
}

QLabel* CardFrame::tag() {
  if (!tag_) {
    tag_ = new QLabel(this);
    tag_->setObjectName("cardTag");
    // Item 0 is the heading row added first in the constructor, so this cast holds. The title's
    // stretch pushes the tag to the right.
    static_cast<QHBoxLayout*>(layout()->itemAt(0)->layout())->addWidget(tag_);
  }
  return tag_;
}

}  // namespace orvessa
