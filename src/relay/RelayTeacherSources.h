#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvessa {

// Where a relay's teacher sends its multicast from, as the relay tells its students: the
// address of the teacher's link (its socket, its dotted target, or where a link dialled by name
// went), then the addresses the teacher named in its greeting. The teacher's multicast reaches
// the students straight from the teacher, not from the relay their links come from, so without
// this a student taking multicast only from its links' addresses would drop it all.
//
// Plain data, kept under the relay engine's state lock.
class RelayTeacherSources {
 public:
  // A new teacher link, with its address if known and what its greeting named.
  void teacherLinked(std::optional<std::uint32_t> address, std::vector<std::string> named);
  // Where the teacher's link went, for a link dialled without a known address.
  void teacherReached(std::uint32_t address);
  // What the teacher named again (a later greeting written as an object).
  void teacherNamed(std::vector<std::string> named);
  void teacherGone();

  // Dotted IPv4 addresses, the link's first, each once, at most as many as a registration
  // carries.
  std::vector<std::string> current() const;
  // `current()` when it differs from what was last told (the students are told again), and notes
  // it as told.
  std::optional<std::vector<std::string>> takeChange();
  // Forget what was told, as when the engine stops.
  void reset();

 private:
  std::optional<std::uint32_t> address_;
  std::vector<std::string> named_;
  std::vector<std::string> told_;
};

}  // namespace orvessa
