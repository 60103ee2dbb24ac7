#pragma once

#include <string>

namespace orvessa {

// Why an update was not prepared or not applied; the description is what the user is shown.
class UpdateError {
 public:
  enum class Case {
    downloadFailed,     // with the HTTP status
    // No answer at all (no network, refused, timed out, stopped); the detail says why.
    transportFailed,
    invalidAssetType,
    // An answer passed its cap (the asset its declared size or the ceiling, the signature 4 KiB)
    // and was abandoned there; the detail names what and the cap.
    answerTooLarge,
    // The download stayed under the minimum rate for the whole window; the detail says which.
    downloadStalled,
    mountFailed,        // the archive could not be unpacked safely; the detail says why
    noAppBundleFound,
    signatureInvalid,
    signatureMismatch,
    // A file could not be written, copied or started; the detail says which and why.
    fileOperationFailed,
    // The package manager did not install the update (no administrator authorised it); the
    // detail is the package file the technician installs by hand.
    administratorRequired,
    // The root installer's unit did not install the package the service handed it; the detail
    // says why, in the user's words.
    installerRefused,
  };

  static UpdateError downloadFailed(long status) { return {Case::downloadFailed, status, {}}; }
  static UpdateError transportFailed(std::string why) {
    return {Case::transportFailed, 0, std::move(why)};
  }
  static UpdateError of(Case which) { return {which, 0, {}}; }
  // `what` is "更新檔" or "簽章檔"; `limit` the cap as shown ("4 KiB", "1000 位元組").
  static UpdateError answerTooLarge(std::string what, std::string limit) {
    return {Case::answerTooLarge, 0, what + "超過大小上限（" + limit + "）"};
  }
  static UpdateError downloadStalled(std::string rule) {
    return {Case::downloadStalled, 0, std::move(rule)};
  }
  static UpdateError mountFailed(std::string why) { return {Case::mountFailed, 0, std::move(why)}; }
  static UpdateError fileOperationFailed(std::string what) {
    return {Case::fileOperationFailed, 0, std::move(what)};
  }
  static UpdateError administratorRequired(std::string packageFile) {
    return {Case::administratorRequired, 0, std::move(packageFile)};
  }

  static UpdateError installerRefused(std::string why) {
    return {Case::installerRefused, 0, std::move(why)};
  }

  Case which() const { return case_; }
  long code() const { return code_; }
  const std::string& detail() const { return detail_; }
  std::string description() const;

  bool operator==(const UpdateError&) const = default;

 private:
  UpdateError(Case which, long code, std::string detail)
      : case_(which), code_(code), detail_(std::move(detail)) {}

  Case case_;
  long code_;
  std::string detail_;
};

}  // namespace orvessa
