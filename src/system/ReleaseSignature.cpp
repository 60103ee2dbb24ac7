/*
 * Checks detached Ed25519 signatures of release assets. verify reads a key line and a signature
 * line from the signature text, decodes each from base64 and requires exact sizes, maps the asset
 * read-only, and has OpenSSL check the signature over the whole mapping in one call. Only after
 * the signature holds is its key compared with the installed signer, so signatureMismatch is
 * reported only for a signature that verified.
 */
#include "system/ReleaseSignature.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <vector>

#include "control/TextTrimming.h"

namespace orvessa::ReleaseSignature {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t keySize = 32;
constexpr std::size_t signatureSize = 64;

// EVP_DecodeBlock takes only whole groups of four characters and returns -1 on a character outside
// base64, so empty or ragged text is refused before decoding.
std::optional<Bytes> fromBase64(std::string_view text) {
  text = TextTrimming::trimmedWhitespaceAndNewlines(text);
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Every four characters decode to three bytes: a 44-character key yields 33 bytes here and an
  // 88-character signature 66.
  Bytes bytes(text.size() / 4 * 3);
  const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts '=' padding as zero bytes in its length, so they are cut off: the 33
  // key bytes lose one for "=" and become 32; the 66 signature bytes lose two for "==" and become
  // 64.
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with('=')) padding = 1;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// A file mapped read-only for one verification. Ed25519 signs the message itself, not a digest
// of it, so OpenSSL needs it in one piece: mapped, its pages come from the page cache as the
// check reads them and can be dropped again behind it, instead of a copy of the whole asset in
// the heap.
class MappedFile {
 public:
  // The descriptor is closed whatever happens; a mapping stays readable after its descriptor is
  // closed. A missing file, or one that is not a regular file, stays invalid.
  explicit MappedFile(const std::filesystem::path& file) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return;
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
      size_ = static_cast<std::size_t>(status.st_size);
      // An empty file is valid without a mapping, since mmap refuses a length of zero.
      if (size_ == 0) {
        valid_ = true;
      } else {
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (mapped != MAP_FAILED) {
          data_ = mapped;
          valid_ = true;
          ::madvise(data_, size_, MADV_SEQUENTIAL);
        }
      }
    }
    ::close(descriptor);
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool valid() const { return valid_; }
  // An empty file still hands OpenSSL a non-null pointer, paired with a size of 0.
  const unsigned char* data() const {
    static const unsigned char empty = 0;
    return data_ ? static_cast<const unsigned char*>(data_) : &empty;
  }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool valid_ = false;
};

// Ed25519 is set up with no digest and checked by the one-shot EVP_DigestVerify, which needs the
// whole message at once. Any OpenSSL failure counts as a signature that does not hold.
bool holds(const Bytes& key, const Bytes& signature, const MappedFile& data) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!publicKey || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

}  // namespace

// Compares the decoded bytes, so texts that differ only in surrounding white space name the same
// key. The first must be a full 32-byte key, and equality makes the second one too.
bool sameSigner(const std::string& a, const std::string& b) {
  const auto first = fromBase64(a);
  const auto second = fromBase64(b);
  return first && second && first->size() == keySize && *first == *second;
}

std::optional<UpdateError> verify(const std::filesystem::path& file,
                                  const std::string& signatureText,
                                  const std::optional<std::string>& installedSigner) {
  const auto invalid = UpdateError::of(UpdateError::Case::signatureInvalid);
  std::istringstream lines(signatureText);
  std::string keyLine;
  std::string signatureLine;
  // Only the first two lines are read; anything after them is ignored.
  if (!std::getline(lines, keyLine) || !std::getline(lines, signatureLine)) return invalid;
  const auto key = fromBase64(keyLine);
  const auto signature = fromBase64(signatureLine);
  if (!key || key->size() != keySize || !signature || signature->size() != signatureSize) {
    return invalid;
  }
  const MappedFile data(file);
  if (!data.valid() || !holds(*key, *signature, data)) return invalid;
  // Compared with the key line as written, before decoding; sameSigner decodes both sides.
  if (!installedSigner || !sameSigner(*installedSigner, keyLine)) {
    return UpdateError::of(UpdateError::Case::signatureMismatch);
  }
  return std::nullopt;
}

}  // namespace orvessa::ReleaseSignature
