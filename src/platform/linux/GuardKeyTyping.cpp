/*
 * Turns the guard's key events into unlock-panel keys through a translator built at each lock's
 * first key and dropped when the lock ends, whichever notices first: the change observer or an
 * event arriving while unlocked.
 */
#include "platform/linux/GuardKeyTyping.h"

namespace orvessa {

GuardKeyTyping::GuardKeyTyping(std::shared_ptr<LockModel> lock, TranslatorFactory translators,
                               Type type, Log log)
    : lock_(std::move(lock)),
      translators_(std::move(translators)),
      type_(std::move(type)),
      log_(std::move(log)) {
  // A lock that ends takes its keymap and its held keys with it.
  observer_ = lock_->addChangeObserver([this] {
    if (!lock_->isLocked()) translator_.reset();
  });
}

GuardKeyTyping::~GuardKeyTyping() { lock_->removeChangeObserver(observer_); }

void GuardKeyTyping::keyEvent(unsigned short code, int value) {
  if (!lock_->isLocked()) {
    translator_.reset();
    return;
  }
  if (!translator_) {
    std::string error;
    translator_ = translators_(error);
    if (!translator_) {
      log_("鎖定畫面無法讀取鍵盤配置（" + error + "），由 input guard 轉來的按鍵打不出文字");
      translator_ = EvdevKeyTranslator::withoutKeymap();
    }
  }
  const EvdevKeyTranslator::Translation translation = translator_->translate(code, value);
  if (lock_->unlockRequested() && translation.typesIntoPanel() && type_) type_(translation.panelKey());
}

}  // namespace orvessa
