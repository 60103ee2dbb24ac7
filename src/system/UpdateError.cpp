/*
 * Turns an update error into the sentence the user is shown. Each case either returns a fixed
 * sentence or wraps the detail or HTTP status that the header's factory stored, so all the wording
 * lives here.
 */
#include "system/UpdateError.h"

namespace orvessa {

std::string UpdateError::description() const {
  switch (case_) {
    case Case::downloadFailed:
      return "下載更新檔失敗（HTTP " + std::to_string(code_) + "）";
    case Case::transportFailed:
      return "下載更新檔失敗（" + detail_ + "）";
    case Case::invalidAssetType:
      return "此版本未提供自動安裝檔，請前往發布頁面下載";
    case Case::answerTooLarge:
      return detail_ + "，已中止下載";
    case Case::downloadStalled:
      return "下載更新檔過慢（" + detail_ + "），已中止";
    case Case::mountFailed:
      // An unpacking failure without a reason keeps the bare sentence instead of showing empty
      // brackets.
      return detail_.empty() ? "無法解開更新封存檔" : "無法解開更新封存檔（" + detail_ + "）";
    case Case::noAppBundleFound:
      return "更新封存檔內未找到應用程式";
    case Case::signatureInvalid:
      return "更新檔簽章驗證失敗，已中止安裝（可能遭竄改）";
    case Case::signatureMismatch:
      return "更新檔簽章身分與目前版本不符，已中止安裝";
    case Case::fileOperationFailed:
      return "無法準備更新檔：" + detail_;
    case Case::administratorRequired:
      return "安裝新版本需要管理員授權；請技術人員執行：sudo apt install " + detail_;
    case Case::installerRefused:
      return detail_;
  }
  return {};
}

}  // namespace orvessa
