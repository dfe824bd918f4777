// What the agent trusts from outside only with an Ed25519 signature: remote
// commands (the management server's command key) and self-update artifacts
// (the release key). The signed bytes start with a domain text of their own,
// so a command signature can never pass as an artifact signature or the
// other way round.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"

namespace corvid::mgmt {

// Both end in a line feed; the server and the release signing use the same.
inline constexpr std::string_view kCommandDomain = "corvid-command-v01\n";
inline constexpr std::string_view kArtifactDomain = "corvid-release-artifact\n";
static_assert(kCommandDomain.size() == 19 && kArtifactDomain.size() == 24);

// Grace on both sides of a command's times for clocks that disagree.
inline constexpr int64_t kCommandClockSlack = 120;

// A key text (standard Base64 of 32 bytes, white space around ignored) as
// its 32 bytes.
Result<std::string> parsePubKey(std::string_view text);
// Appends a field as a 4-byte big-endian length and the bytes.
void writeField(std::string& out, std::string_view field);

// A command as the reply carried it; payload exactly as received.
struct SignedCommand {
  std::string_view id{};
  std::string_view kind{};
  std::string_view payload{};
  int64_t issued_at = 0;
  int64_t expiry = 0;
  std::string_view sig{};  // standard Base64 of 64 bytes
};

std::string CommandSigningBytes(std::string_view device_id, const SignedCommand& cmd);
// None when the command is the server's (key: 32 raw bytes), for this
// device, and in time at now (Unix seconds); else the first failed check's
// text. An expiry of 0 means the command never expires and an issue time of
// 0 that none was stated: each skips its time check (both are still signed).
Result<void> VerifyCommand(std::string_view server_key, std::string_view device_id, int64_t now,
                           const SignedCommand& cmd);
// The same with the key made once, for checking many commands.
Result<void> VerifyCommand(const crypto::Ed25519PublicKey& server_key, std::string_view device_id, int64_t now,
                           const SignedCommand& cmd);

// digest: the 32-byte SHA-256 of the whole artifact file.
std::string ArtifactSigningBytes(std::string_view name, std::string_view digest);
Result<void> VerifyArtifact(std::string_view release_key, std::string_view name, std::string_view digest,
                            std::string_view sig_text);

}  // namespace corvid::mgmt
