#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvessa {

// Unpacks a release archive (tar, gzip- or xz-compressed) into a folder of its own, and nothing
// outside it: an entry with an absolute path or a ".." component, a link whose target leaves the
// top folder it lives in (lexically, and once every link is on disk, resolved through the
// others), or anything other than files, folders and links refuses the whole archive.
// libarchive's secure-extract flags stand behind our own check (no ".." and never writing
// through a link).
//
// A signed archive is still treated as a stranger's: the unpacked size is capped (a small archive
// must not fill the disk), and setuid, setgid, sticky and world-writable bits are cleared, so the
// staged tree never carries a privilege or a file anyone may change.
namespace ReleaseArchive {

// The unpacked size may be this many times the archive's (at least 8 MiB, so that a small archive
// of small files is not refused for its headers), and never more than 2 GiB. A release tree of
// stripped programs packs to about 2.7 times smaller.
inline constexpr std::uint64_t maxExpansion = 4;
inline constexpr std::uint64_t minUnpackedBytes = std::uint64_t{8} << 20;
inline constexpr std::uint64_t maxUnpackedBytes = std::uint64_t{2} << 30;
// The cap for an archive of `archiveBytes`.
inline std::uint64_t unpackedLimitFor(std::uint64_t archiveBytes) {
  const auto expanded = archiveBytes > maxUnpackedBytes ? maxUnpackedBytes : archiveBytes * maxExpansion;
  return expanded < minUnpackedBytes ? minUnpackedBytes
                                     : (expanded > maxUnpackedBytes ? maxUnpackedBytes : expanded);
}

struct Limits {
  // The most the entries may hold together, each counted with a 512-byte header.
  std::uint64_t maxBytes = maxUnpackedBytes;
  // Asked between blocks; true abandons the unpacking.
  std::function<bool()> stopping;
};

// None when everything was unpacked; otherwise why not (what was unpacked stays for the caller
// to remove).
std::optional<std::string> extract(const std::filesystem::path& archive,
                                   const std::filesystem::path& destination,
                                   const Limits& limits = {});

// Whether `entry` (an archive path) stays inside the folder it is unpacked to.
bool isContainedPath(const std::string& entry);
// Whether a symbolic link at `entry` pointing at `target` stays inside the top folder it lives in
// (a link at the top stays below the folder it is unpacked to), read as written.
bool isContainedLink(const std::string& entry, const std::string& target);

}  // namespace ReleaseArchive
}  // namespace orvessa
