/*
 * Unpacks a tar release archive, plain or compressed with gzip or xz, into a destination folder
 * with libarchive, refusing anything that could reach outside it. extract reads the headers one by
 * one. checkEntry lets through only regular files, folders, hard links and symbolic links whose
 * names and targets stay inside. Budget charges each header and each written byte against
 * Limits::maxBytes, and copyData streams the data blocks. Once every entry is written,
 * checkResolvedLinks follows the links on disk together. The first failure returns its description
 * and stops; what was written so far stays on disk.
 */
#include "system/ReleaseArchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace orvessa::ReleaseArchive {
namespace {

// unique_ptr deleters, so each libarchive handle is freed on every return path of extract.
struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive refuses ".." paths and writing through existing symbolic links, and restores entry
// times and permission bits (after the masking in extract).
constexpr int secureFlags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                            ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM;

// Each header is charged 512 bytes, one tar header block, so many empty entries still use up the
// limit.
constexpr std::uint64_t headerBytes = 512;

// libarchive may give no message; a fixed text is used then.
std::string errorOf(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unreadable archive";
}
// Cleared from every entry's permissions: setuid, setgid, sticky and write for others.
constexpr mode_t strippedBits = S_ISUID | S_ISGID | S_ISVTX | S_IWOTH;

// Counts how far below the folder a relative path goes, component by component; a link's target
// must never rise to the folder it was unpacked to (depth 0) or above it on the way.
bool staysBelowTop(const std::filesystem::path& relative, int startDepth) {
  // Link "a/b/l" -> "../../x" starts at depth 2 (folder a/b), goes to 1, then 0, and is refused;
  // "../c" from the same place goes to 1, then 2, and passes.
  int depth = startDepth;
  for (const auto& part : relative) {
    const auto name = part.string();
    // Empty parts (from a trailing slash) and "." do not move.
    if (name.empty() || name == ".") continue;
    depth += name == ".." ? -1 : 1;
    if (depth < 1) return false;
  }
  // A top-level link such as "l" -> "." starts and ends at depth 0 and is refused here, since no
  // component moved it.
  return depth >= 1;
}

// Written bytes, counted against the limit as they come (a sparse entry counts its holes too).
struct Budget {
  const Limits& limits;
  std::uint64_t used = 0;

  std::optional<std::string> take(std::uint64_t bytes) {
    // used is clamped to maxBytes so the subtraction cannot wrap, and nothing is added before the
    // test. With maxBytes 1000 and used 900, take(100) passes and take(101) fails.
    if (bytes > limits.maxBytes - std::min(used, limits.maxBytes)) {
      return "unpacked size over " + std::to_string(limits.maxBytes) + " bytes";
    }
    used += bytes;
    return std::nullopt;
  }
};

std::optional<std::string> copyData(archive* in, archive* out, Budget& budget,
                                    const Limits& limits) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  std::uint64_t written = 0;
  for (;;) {
    // The stop callback is asked before each block, so a long entry can be cut off between blocks.
    if (limits.stopping && limits.stopping()) return std::string("stopped");
    const int status = archive_read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return std::nullopt;
    if (status != ARCHIVE_OK) return errorOf(in);
    if (offset < 0) return std::string("malformed entry");
    // Charging up to the block's end offset counts the holes of sparse entries: a 10-byte block at
    // offset 1000, first in its entry, charges 1010. A block ending at or before the highest end
    // seen charges nothing more.
    const auto end = static_cast<std::uint64_t>(offset) + size;
    if (end > written) {
      if (auto over = budget.take(end - written)) return over;
      written = end;
    }
    // Blocks are written at their own offsets, which reproduces sparse holes.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return errorOf(out);
    }
  }
}

// Every link on disk, resolved through the links beside it, must stay inside its top folder: two
// links that each stay inside as written can leave together ("d/a -> .." and "b -> d/a/..").
std::optional<std::string> checkResolvedLinks(const std::filesystem::path& destination) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The destination in canonical form, so paths under it compare with the canonical link targets
  // below.
  const auto root = fs::canonical(destination, error);
  if (error) return "cannot read " + destination.string();
  // An iterator error ends the loop and is reported after it.
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_symlink()) continue;
    const auto relative = it->path().lexically_relative(root);
    const auto top = fs::canonical(root / *relative.begin(), error);
    if (error) return "cannot read " + relative.string();
    // weakly_canonical follows every link on the way, including those other entries wrote, and
    // accepts a target that does not exist.
    const auto target = fs::weakly_canonical(it->path(), error);
    if (error) return "unsafe link " + relative.string();
    const auto inside = target.lexically_relative(top);
    // An empty result means no common base; a leading ".." means the target lies outside the
    // link's top folder.
    if (inside.empty() || *inside.begin() == "..") {
      return "unsafe link " + relative.string();
    }
  }
  if (error) return "cannot read " + destination.string();
  return std::nullopt;
}

// Names are checked as written in the archive, before extract rewrites them under the destination.
std::optional<std::string> checkEntry(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || !isContainedPath(name)) {
    return std::string("unsafe path ") + (name ? name : "(none)");
  }
  // A hard link only needs its target name to stay inside; the entry's type is not checked then.
  if (const char* hardlink = archive_entry_hardlink(entry)) {
    if (!isContainedPath(hardlink)) return std::string("unsafe link ") + name;
    return std::nullopt;
  }
  // Devices, FIFOs, sockets and every other type are refused.
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return std::nullopt;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !isContainedLink(name, target)) {
        return std::string("unsafe link ") + name;
      }
      return std::nullopt;
    }
    default:
      return std::string("unsupported entry ") + name;
  }
}

}  // namespace

bool isContainedPath(const std::string& entry) {
  // Refuses empty and absolute names and any ".." component; "./a/b" passes.
  if (entry.empty() || entry.front() == '/') return false;
  const std::filesystem::path path(entry);
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

bool isContainedLink(const std::string& entry, const std::string& target) {
  // The entry itself must be contained and the target relative; an absolute target is refused.
  if (!isContainedPath(entry) || target.empty() || target.front() == '/') return false;
  const std::filesystem::path folder = std::filesystem::path(entry).parent_path();
  // Depth is the number of real folders above the link: "a/b/l" gives 2, a top-level "l" gives 0.
  int depth = 0;
  for (const auto& part : folder) {
    if (!part.empty() && part != ".") ++depth;
  }
  return staysBelowTop(target, depth);
}

std::optional<std::string> extract(const std::filesystem::path& archivePath,
                                   const std::filesystem::path& destination,
                                   const Limits& limits) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  // tar is the only format; gzip and xz are the filters added.
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  archive_write_disk_set_options(out.get(), secureFlags);
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return errorOf(in.get());
  }
  Budget budget{limits};
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return errorOf(in.get());
    // Each entry is checked before anything of it is written or charged.
    if (auto problem = checkEntry(entry)) return problem;
    if (auto over = budget.take(headerBytes)) return over;
    // The declared size is tested against what remains before writing, so a large entry fails with
    // nothing written; copyData still charges the actual bytes, since a size may be unset.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) >
            limits.maxBytes - std::min(budget.used, limits.maxBytes)) {
      return "unpacked size over " + std::to_string(limits.maxBytes) + " bytes";
    }
    // The bits are stripped before the header is written, so the file is never created with them.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~strippedBits);
    // Checked as written in the archive; written below the destination.
    archive_entry_set_pathname(entry, (destination / archive_entry_pathname(entry)).c_str());
    // A hard link's target is an archive name too and is placed under the destination the same
    // way, so it points at the unpacked entry.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return errorOf(out.get());
    }
    // Data is copied for any entry with a size and for every regular file, including an empty one,
    // whose copy loop then just meets end of data.
    if (archive_entry_size(entry) > 0 || archive_entry_filetype(entry) == AE_IFREG) {
      if (auto problem = copyData(in.get(), out.get(), budget, limits)) return problem;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return errorOf(out.get());
    }
  }
  // Closing can fail too, and that failure refuses the archive.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return errorOf(out.get());
  // Links can be resolved through one another only once every entry is on disk.
  return checkResolvedLinks(destination);
}

}  // namespace orvessa::ReleaseArchive
