#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "system/UpdateError.h"

namespace orvessa {

// Detached Ed25519 signatures of release assets. Each asset "X" is published with "X.sig", two
// lines of base64: the signer's raw 32-byte public key, then the 64-byte signature of the
// asset's bytes. An installation carries its signer's key in the same base64 form. No key is
// written into the program: an asset is accepted exactly when its signature holds and its
// signer is the installed copy's.
namespace ReleaseSignature {

// None when `signatureText` signs `file` and names `installedSigner`. The file is mapped, not
// read: an asset of hundreds of MiB costs page cache the kernel may drop, never heap. signatureInvalid when the
// signature is missing, malformed or does not hold; signatureMismatch when it holds but the
// installation has no signer (a development build) or another one.
std::optional<UpdateError> verify(const std::filesystem::path& file,
                                  const std::string& signatureText,
                                  const std::optional<std::string>& installedSigner);

// Whether two base64 keys are the same key (line breaks and padding aside).
bool sameSigner(const std::string& a, const std::string& b);

}  // namespace ReleaseSignature
}  // namespace orvessa
