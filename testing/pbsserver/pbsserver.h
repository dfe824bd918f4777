// A stand-in for a Proxmox Backup Server on loopback, for the client's tests
// and benchmark: TLS, the HTTP/1.1 upgrade to HTTP/2 (nghttp2's server
// side), the backup and reader protocols, and the datastore administration
// requests, with chunks and snapshots kept in a folder.
//
// It checks what the real server checks (parameters, digests of plain
// chunks, known chunks in index lists, checksums and counts at close, the
// manifest at finish, the backup-time order of a group, protected
// snapshots) and, stricter than the real one, the CRC of every chunk. Its
// own parsers read the formats (testing/pbsserver/format.h).
//
// Faults can be scripted per request path: a status, a dropped connection,
// a slow answer, a replaced body, or a session that goes silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "testing/pbsserver/pxarcheck.h"

namespace corvid::testkit {

struct PbsServerOptions {
  std::string cert_file;  // PEM server certificate and key
  std::string key_file;
  std::string root;       // storage folder (exists)
  std::string datastore = "store1";
  std::string auth_id = "backup@pbs!corvid";
  std::string secret = "s3cr3t-token";
  // The real server answers a wrong token after about 3 seconds.
  Clock::duration auth_failure_delay{0};
  // Send the server's first HTTP/2 frames in the same write as the 101
  // answer, as the real server often does.
  bool early_settings = true;
  int workers = 8;  // request handler threads
};

struct PbsFault {
  enum class Kind {
    kStatus,   // answer with status and body
    kDrop,     // close the connection when the request arrives
    kDelay,    // answer normally after delay
    kBody,     // answer 200 with body instead of the real answer
    kStall,    // the session stops reading and answering (a dead peer)
  };
  // Session request path ("/fixed_chunk"), administration suffix
  // ("/status", "/snapshots"), or "upgrade" for the HTTP/1.1 upgrade.
  std::string path{};
  // Only requests whose query contains this text.
  std::string query_contains{};
  Kind kind = Kind::kStatus;
  int skip = 0;   // matching requests let through first
  int times = 1;  // matching requests hit afterwards; -1: all
  int status = 500;
  std::string body{};
  // kDelay: the wait; kStall: how long the session stays silent before the
  // connection is dropped (0: until the server stops); a client that hangs
  // up ends the stall at once.
  Clock::duration delay{0};
};

struct PbsRequestRecord {
  std::string session;  // "backup", "reader", "admin", "upgrade"
  std::string method;
  std::string path;   // session path, or the administration suffix
  std::string query;  // raw query text
  std::string content_type;
  int status = 0;  // 0 when no answer was sent (dropped, stalled)
  size_t body_bytes = 0;  // bytes of the answer's body
};

class PbsServer {
 public:
  static Result<std::unique_ptr<PbsServer>> Start(PbsServerOptions opts);
  ~PbsServer();
  PbsServer(const PbsServer&) = delete;
  PbsServer& operator=(const PbsServer&) = delete;

  int port() const;
  const PbsServerOptions& options() const;

  // Whether later upgrades send the first HTTP/2 frames with the 101 answer.
  void SetEarlySettings(bool on);
  void AddFault(PbsFault f);
  void ClearFaults();
  std::vector<PbsRequestRecord> Requests() const;
  void ClearRequests();
  // The most requests of a session path ("/chunk") that were being handled
  // at the same time since the last ClearRequests.
  int PeakConcurrent(const std::string& path) const;

  // Checks a finished snapshot as the server's verify job does: manifest
  // entries against stored files (blob size and checksum of the whole
  // blob; index checksum and size), every chunk's CRC, crypt mode and (when
  // plain) digest. Marks the snapshot failed on an error.
  Result<void> Verify(const std::string& type, const std::string& id, int64_t time, const std::string& ns = "");

  // The plain bytes of a stored dynamic-index archive (a directory archive
  // ".pxar.didx" or a file list ".pxarlist.didx"), put together from its
  // chunks; unencrypted snapshots only.
  Result<std::string> ReadArchive(const std::string& type, const std::string& id, int64_t time,
                                  const std::string& archive, const std::string& ns = "") const;
  // Reads a stored directory archive with the server's own parser and,
  // when the snapshot holds the archive's file list (as a blob or under a
  // dynamic index), checks that the list describes the archive exactly.
  // The archive's entries.
  Result<std::vector<pbsfmt::PxarItem>> CheckArchive(const std::string& type, const std::string& id, int64_t time,
                                                     const std::string& archive, const std::string& ns = "") const;

  // Storage, for tests that look at or damage what was stored.
  std::string SnapshotDir(const std::string& type, const std::string& id, int64_t time,
                          const std::string& ns = "") const;
  std::string ChunkPath(const std::string& digest_hex) const;
  size_t ChunkCount() const;
  // Removes every snapshot and chunk.
  void Reset();
  // Waits until no session is open any more (sessions end asynchronously).
  bool WaitIdle(Clock::duration limit) const;

  struct Impl;

 private:
  explicit PbsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvid::testkit
