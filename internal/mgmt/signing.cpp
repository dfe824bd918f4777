/*
 * Builds the exact bytes that get signed and checks Ed25519 signatures over them. Both
 * signing-bytes functions start with a domain text and write each text field through writeField,
 * whose length prefix keeps two different splits of the same characters apart. The verify
 * functions return at the first failed check and leave the signature for last, so a time error
 * says nothing about whether the command was genuine.
 */
#include "mgmt/signing.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace corvid::mgmt {

namespace {

// Shifting the unsigned value keeps the two's complement bits: -2 is written as seven ff bytes and
// one fe.
void writeInt64(std::string& out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}

// The signature text as 64 bytes, or none.
std::optional<std::string> decodeSignature(std::string_view text) {
  auto sig = base::Base64Decode(text);
  // Text that decodes to another length counts as unreadable too, so callers need one error for
  // both cases.
  if (!sig || sig->size() != 64) return std::nullopt;
  return std::move(*sig);
}

bool verify(std::string_view key, std::string_view message, std::string_view sig) {
  auto k = crypto::Ed25519PublicKey::FromRaw(key);
  return k && k->Verify(message, sig);
}

}  // namespace

Result<std::string> parsePubKey(std::string_view text) {
  CORVID_ASSIGN_OR_RETURN(std::string key, base::Base64Decode(base::TrimSpace(text)));
  if (key.size() != 32) return Unexpected(Errorf("falsche Schlüssellänge %d", key.size()));
  return key;
}

void writeField(std::string& out, std::string_view field) {
  const auto n = static_cast<uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(field);
}

std::string CommandSigningBytes(std::string_view device_id, const SignedCommand& cmd) {
  std::string out;
  // The fixed part is four 4-byte length prefixes and two 8-byte times, 32 bytes beside the domain
  // and the fields.
  out.reserve(kCommandDomain.size() + 4 * 4 + device_id.size() + cmd.id.size() + cmd.kind.size() +
              cmd.payload.size() + 16);
  out.append(kCommandDomain);
  writeField(out, device_id);
  writeField(out, cmd.id);
  writeField(out, cmd.kind);
  writeField(out, cmd.payload);
  writeInt64(out, cmd.issued_at);
  writeInt64(out, cmd.expiry);
  return out;
}

Result<void> VerifyCommand(const crypto::Ed25519PublicKey& server_key, std::string_view device_id, int64_t now,
                           const SignedCommand& cmd) {
  if (cmd.sig.empty()) return Unexpected(Error("keine Signatur"));
  std::optional<std::string> sig = decodeSignature(cmd.sig);
  if (!sig) return Unexpected(Error("Signatur unlesbar"));
  // Compared by subtraction from now, which is sane, so that times near
  // the ends of the range cannot overflow.
  if (cmd.expiry != 0 && cmd.expiry < now - kCommandClockSlack) return Unexpected(Error("Befehl abgelaufen"));
  // A negative issue time passes, since only one later than now + 120 is refused.
  if (cmd.issued_at != 0 && cmd.issued_at > now + kCommandClockSlack) {
    return Unexpected(Error("Ausstellzeit liegt in der Zukunft"));
  }
  // The bytes are rebuilt with the caller's own device id, so a command signed for another device
  // fails here.
  if (!server_key.Verify(CommandSigningBytes(device_id, cmd), *sig)) {
    return Unexpected(Error("ungültige Signatur"));
  }
  return {};
}

Result<void> VerifyCommand(std::string_view server_key, std::string_view device_id, int64_t now,
                           const SignedCommand& cmd) {
  auto key = crypto::Ed25519PublicKey::FromRaw(server_key);
  // An unusable key verifies nothing; the earlier checks still speak first.
  return VerifyCommand(key ? *key : crypto::Ed25519PublicKey(), device_id, now, cmd);
}

std::string ArtifactSigningBytes(std::string_view name, std::string_view digest) {
  std::string out(kArtifactDomain);
  writeField(out, name);
  writeField(out, digest);
  return out;
}

Result<void> VerifyArtifact(std::string_view release_key, std::string_view name, std::string_view digest,
                            std::string_view sig_text) {
  // An empty key and one of the wrong length get the same text.
  if (release_key.size() != 32) return Unexpected(Error("kein Release-Schlüssel hinterlegt"));
  const std::string_view trimmed = base::TrimSpace(sig_text);
  // Tested after trimming, so a signature text of white space alone is reported as missing, not as
  // unreadable.
  if (trimmed.empty()) return Unexpected(Error("keine Signatur zum Artefakt gefunden"));
  std::optional<std::string> sig = decodeSignature(trimmed);
  if (!sig) return Unexpected(Error("Signatur unlesbar"));
  if (!verify(release_key, ArtifactSigningBytes(name, digest), *sig)) {
    return Unexpected(Error("ungültige Signatur — Artefakt stammt nicht vom Release-Schlüssel"));
  }
  return {};
}

}  // namespace corvid::mgmt
