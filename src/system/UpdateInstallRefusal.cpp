/*
 * Maps the root installer's refusal cases to the window's sentences and to the log line. It also
 * turns the installer unit's exit status back into a case.
 */
#include "system/UpdateInstallRefusal.h"

namespace orvessa {

std::string UpdateInstallRefusal::description(Case which) {
  switch (which) {
    case Case::missing:
      return "找不到學生服務準備的更新套件或其簽章";
    case Case::unsafeFile:
      return "更新套件或簽章不是學生服務的一般檔案，已拒絕安裝";
    case Case::signature:
      return "更新套件簽章驗證失敗，已拒絕安裝（可能遭竄改）";
    case Case::wrongPackage:
      return "更新檔不是本產品的套件，已拒絕安裝";
    case Case::notNewer:
      return "更新套件的版本不比已安裝的版本新，已拒絕安裝";
    case Case::installFailed:
      return "套件管理員未能安裝更新";
    case Case::notPrepared:
      return "系統安裝程式無法準備安裝";
  }
  return {};
}

std::string UpdateInstallRefusal::line() const {
  return detail_.empty() ? description(case_) : description(case_) + "：" + detail_;
}

std::optional<UpdateInstallRefusal::Case> UpdateInstallRefusal::ofExitStatus(int status) {
  // Only statuses 10 through 16 are cases; 0, 1 or 17 give none. The range check relies on the
  // enumerators being numbered without gaps.
  if (status < static_cast<int>(Case::missing) || status > static_cast<int>(Case::notPrepared)) {
    return std::nullopt;
  }
  return static_cast<Case>(status);
}

}  // namespace orvessa
