#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace orvessa {

// Replaces a file so that a reader, or a writer killed at any moment, finds either the old file
// or the new one and never a part of either: the new file is made under a temporary name of its
// own in the same folder (hidden, ".<name>.tmp-XXXXXX", a name no other writer shares), flushed
// to the disk, and given the file's name in one rename; the folder is flushed last so that the
// rename itself survives a power cut. A failure leaves the old file as it was and removes the
// temporary. Any thread; of two writers at once the later rename wins, whole.
namespace AtomicFile {

// `file` holds exactly `bytes`; a new file gets `mode` less the umask. The error says why not.
std::error_code replaceContents(const std::filesystem::path& file, std::string_view bytes,
                                mode_t mode);

// `link` is a symbolic link to `target` (whatever `link` was before, unless a folder).
std::error_code replaceWithSymlink(const std::filesystem::path& link,
                                   const std::filesystem::path& target);

}  // namespace AtomicFile
}  // namespace orvessa
