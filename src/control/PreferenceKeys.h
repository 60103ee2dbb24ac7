#pragma once

// Every key of the preference store. The brand word in three of them is part of the key text.
namespace orvessa::PreferenceKeys {

inline constexpr const char* classroomPIN = "orvessa.classroom.pin";
inline constexpr const char* transportTLS = "orvessa.transport.tls";
inline constexpr const char* deviceID = "student.deviceID";
inline constexpr const char* multicastGroup = "orvessa.multicast.group";
inline constexpr const char* adminPasswordHash = "kiosk.adminPasswordHash";
inline constexpr const char* adminPasswordSalt = "kiosk.adminPasswordSalt";
inline constexpr const char* lockPersisted = "kiosk.lockPersisted";
inline constexpr const char* updateChannel = "orvessa.updateChannel";
// Where updates come from and how a package installation is authorised; each overrides the
// build's default and is overridden by its environment variable (UpdateSource, UpdateChecker).
inline constexpr const char* updateRepository = "orvessa.update.repository";
inline constexpr const char* updateAPIHost = "orvessa.update.apiHost";
inline constexpr const char* updateWebHost = "orvessa.update.webHost";
// A file holding the release service's API token: the token itself is never stored here.
inline constexpr const char* updateTokenFile = "orvessa.update.tokenFile";
inline constexpr const char* privilegedInstaller = "orvessa.update.privilegedInstaller";
// The largest release asset a download accepts, in MiB (text or number; UpdateChecker).
inline constexpr const char* updateMaxAssetMiB = "orvessa.update.maxAssetMiB";
// The largest broadcast picture decoded, "WIDTHxHEIGHT" (PictureSizeLimit).
inline constexpr const char* maxPictureSize = "orvessa.video.maxPictureSize";
// true: after a reference frame lost on the way, frames are decoded on (the decoder conceals the
// loss and damaged pictures show) instead of dropped until the next keyframe. For trials that
// show what the check saves; never set in a classroom (StudentVideoPipeline).
inline constexpr const char* decodePastLostReference = "orvessa.video.decodePastLostReference";

}  // namespace orvessa::PreferenceKeys
