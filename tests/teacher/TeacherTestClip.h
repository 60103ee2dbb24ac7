#pragma once

#include <filesystem>
#include <string>

namespace orvessa::test {

// H.264 clips for the teacher tool's tests, made by the ffmpeg tool as the tool's users make
// them: `frames` pictures of ffmpeg's test picture at `rate` (an ffmpeg rate: "25",
// "30000/1001"), baseline profile, no B-frames, a keyframe every `gop` pictures, written to
// `file` as an Annex-B elementary stream. `bitstreamFilter` is passed to "-bsf:v" when given.
void encodeTeacherTestClip(const std::filesystem::path& file, int frames, int gop,
                           const std::string& rate = "30", const std::string& bitstreamFilter = "");

// Rewrites `clip` so that its sequence parameter sets carry no VUI and so no timing: a clip
// that declares no frame rate, which ffmpeg's H.264 encoder never writes. Baseline profile only.
void removeTimingInformation(const std::filesystem::path& clip);

}  // namespace orvessa::test
