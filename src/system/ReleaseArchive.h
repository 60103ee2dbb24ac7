#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvessa {

// Unpacks a release archive (tar, gzip- or xz-compressed) into a folder of its own, and nothing
// outside it: an entry with an absolute path or a ".." component, a link whose target leaves the
// folder, or anything other than files, folders and links refuses the whole archive. libarchive's
// secure-extract flags stand behind our own check (no ".." and never writing through a link).
namespace ReleaseArchive {

// None when everything was unpacked; otherwise why not (what was unpacked stays for the caller
// to remove).
std::optional<std::string> extract(const std::filesystem::path& archive,
                                   const std::filesystem::path& destination);

// Whether `entry` (an archive path) stays inside the folder it is unpacked to.
bool isContainedPath(const std::string& entry);
// Whether a symbolic link at `entry` pointing at `target` stays inside that folder.
bool isContainedLink(const std::string& entry, const std::string& target);

}  // namespace ReleaseArchive
}  // namespace orvessa
