/*
 * Maps each failure case of a password change to the text that callers show, and gives an empty
 * text for a value outside the listed cases.
 */
#include "guard/KioskError.h"

namespace orvessa {

const char* KioskError::descriptionOf(Case which) {
  switch (which) {
    case Case::weakPassword:
      return "管理員密碼需至少 8 個字元";
    case Case::oldPasswordMismatch:
      return "目前密碼不正確，無法變更";
    case Case::passwordNotStored:
      return "無法儲存管理員密碼：系統加密功能失敗，請再試一次";
    case Case::passwordRecordLost:
      return "管理員密碼紀錄已遺失，無法在本機變更；請由教師端重新設定管理員密碼";
  }
  return "";
}

}  // namespace orvessa
