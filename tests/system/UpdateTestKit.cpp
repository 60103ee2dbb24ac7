/*
 * Helpers for update tests. ReleaseSigner makes a fresh Ed25519 key pair and writes the two-line
 * text of a signature file. applicationTree lists the entries of a small application tree that can
 * carry that signer's public key, and writeTarGz packs such entries into a gzip tar. Each
 * ReleaseSigner makes its own key, so a tree's key and a signature only match when both come from
 * the same signer. pumpUntil drives a ManualScheduler from the test thread, and readText reads a
 * file back whole.
 */
#include "system/UpdateTestKit.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvessa::test {
namespace {

// Unpadded input still gets full padded groups: a 32-byte key gives 4 * ((32 + 2) / 3) = 44
// characters, and a 64-byte signature gives 88.
std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string text(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  return text;
}

}  // namespace

ReleaseSigner::ReleaseSigner() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  // Any failing step (no context, init, or keygen) throws, so a constructed signer always holds a
  // key.
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &key) != 1) {
    throw std::runtime_error("no Ed25519 key");
  }
  // key_ takes ownership only after keygen succeeded, so the key is freed with the signer.
  key_.reset(key);
}

std::string ReleaseSigner::publicKey() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_.get(), raw, &size);
  return base64(raw, size);
}

std::string ReleaseSigner::signatureOf(const std::filesystem::path& file) const {
  std::ifstream in(file, std::ios::binary);
  const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
  EVP_DigestSign(context.get(), signature, &size, data.data(), data.size());
  // Two newline-terminated lines: the signer's public key in base64, then the signature over the
  // whole file's bytes in base64.
  return publicKey() + "\n" + base64(signature, size) + "\n";
}

void writeTarGz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  archive_write_open_filename(out, path.c_str());
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    // For folders this mode is replaced below by 0755, whatever item.mode says.
    archive_entry_set_perm(entry, item.mode);
    switch (item.type) {
      case ArchiveEntry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case ArchiveEntry::Type::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ArchiveEntry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
    }
    // The header must precede the data; only regular files get a data block, because folders and
    // links carry no bytes and a symlink's content is its target.
    archive_write_header(out, entry);
    if (item.type == ArchiveEntry::Type::file) {
      archive_write_data(out, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
}

std::vector<ArchiveEntry> applicationTree(const std::string& top, const std::string& marker,
                                          const std::string& signerKey) {
  std::vector<ArchiveEntry> entries{
      {.path = top, .type = ArchiveEntry::Type::folder},
      {.path = top + "/bin", .type = ArchiveEntry::Type::folder},
      {.path = top + "/bin/orvessa-student",
       .content = "#!/bin/sh\necho " + marker + " \"$@\" > \"$ORVESSA_TEST_MARKER\"\n",
       .mode = 0755},
      {.path = top + "/share/orvessa", .type = ArchiveEntry::Type::folder},
  };
  // An empty key leaves the key file out entirely, which gives a tree with no signer key.
  if (!signerKey.empty()) {
    entries.push_back({.path = top + "/share/orvessa/release-signer.pub", .content = signerKey});
  }
  return entries;
}

bool pumpUntil(ManualScheduler& scheduler, const std::function<bool()>& done) {
  // The deadline is fixed once, so the 30 seconds cover all passes together.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A pass that returns zero means nothing ran; the short sleep waits for work posted from other
    // threads instead of spinning.
    if (scheduler.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace orvessa::test
