// The business codes of the registry server's reply envelope ("code"), shared
// by the client, which tests for some of them, and the local registry server,
// which sends them.
#pragma once

namespace hivekit::httpx {

inline constexpr int kCodeUnauthorized = 20001;       // no or unknown identity
inline constexpr int kCodeDeviceAuthExpired = 20002;  // device refresh token expired
inline constexpr int kCodeBadRequest = 40000;
inline constexpr int kCodeLoginPending = 40100;  // browser login not yet approved
inline constexpr int kCodeForbidden = 40300;
inline constexpr int kCodeNotFound = 40400;
inline constexpr int kCodeConflict = 40900;
inline constexpr int kCodeInternal = 50000;
inline constexpr int kCodeReplayExpired = 10600;        // event cursor no longer replayable
inline constexpr int kCodeDeviceUserForbidden = 96505;  // device's user may not use it
inline constexpr int kCodeDeviceCredInvalid = 96521;    // device credential unknown

}  // namespace hivekit::httpx
