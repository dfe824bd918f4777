// The session transport against the test server and against peers that
// misbehave: the upgrade, certificate pinning, limits on every wait, and
// failures in the middle of an upload or a read.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "pbs/client.h"
#include "pbs/h2.h"
#include "sys/files.h"
#include "testing/cancel_when.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/pbsserver/client_support.h"
#include "testing/pbsserver/format.h"
#include "testing/scripted_server.h"
#include "testing/throttled_relay.h"
#include "testing/units.h"

namespace corvid::pbs {
namespace {

using testkit::CountRequests;
using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using testkit::MemoryReader;
using testkit::PbsFault;
using testkit::SharedPbsConfig;
using testkit::SharedPbsServer;
using namespace std::chrono_literals;

using testkit::MiB;

class SessionTest : public testkit::PbsServerTest {
 protected:
  // Connect does not dial, so the tests use this small request to bring the session up. Errors of
  // connecting, TLS and the upgrade therefore show in its result.
  static Result<std::string> previous(Client& c) {
    return c.doRequest("GET", "/previous", {{"archive-name", {"disk0.img.fidx"}}}, {}, "");
  }
  // A finished snapshot of one image, for the reader tests.
  void makeSnapshot(const Config& cfg, const std::string& id, int64_t t, const std::string& image) {
    // The client ends with this function and its destructor closes the session. The server may
    // notice that later, which is why callers wait for it to be idle before they go on.
    Client c(cfg);
    ASSERT_THAT(c.Connect("host", id, t), IsOk());
    UploadResult r = c.BackupImage(Context::Background(), ImageBackupRequest{.Reader = MemoryReader(image),
                                                                             .Size = static_cast<int64_t>(image.size()),
                                                                             .Archive = "disk0.img.fidx"});
    ASSERT_THAT(r.err, IsOk());
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }
};

TEST_F(SessionTest, UpgradeWithAndWithoutEarlyFrames) {
  for (bool early : {true, false}) {
    // With early settings the server's first HTTP/2 bytes can arrive together with the 101 answer
    // and land in the upgrade reader's buffer; without them that buffer is empty. Both paths have
    // to give a working session.
    server().SetEarlySettings(early);
    Client c(SharedPbsConfig());
    // The bool adds 1 or 0, so the two passes use the backup times 1700001001 and 1700001000 and
    // do not collide in the group.
    ASSERT_THAT(c.Connect("host", "early", 1700001000 + early), IsOk());
    // The first request dials; "no previous backup" proves HTTP/2 works.
    EXPECT_THAT(previous(c), ErrorMessageIs("PBS GET /previous: HTTP 400 – no valid previous backup"));
    ASSERT_TRUE(c.Close());
    // The server lets go of the group once it has seen the connection end.
    ASSERT_TRUE(server().WaitIdle(60s));
  }
}

TEST_F(SessionTest, UpgradeRefused) {
  // The spaces and the line feed around the body check the trimming: the expected message has one
  // space between status line and text.
  server().AddFault(PbsFault{.path = "upgrade", .status = 400, .body = "  bad upgrade request\n"});
  Client c(SharedPbsConfig());
  // Connect succeeds although the server will refuse, because nothing has been sent yet.
  ASSERT_THAT(c.Connect("host", "refused", 1700001100), IsOk());
  EXPECT_THAT(previous(c), ErrorMessageIs("PBS-Upgrade abgelehnt: HTTP/1.1 400 Bad Request bad upgrade request"));

  Config wrong = SharedPbsConfig();
  wrong.Secret = "not-the-token";
  Client w(wrong);
  ASSERT_THAT(w.Connect("host", "refused", 1700001100), IsOk());
  auto r = previous(w);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The rest of the message is the server's own wording
  // and is left open.
  EXPECT_EQ(r.error().message().rfind("PBS-Upgrade abgelehnt: HTTP/1.1 401 Unauthorized", 0), 0u) << r.error().message();
}

TEST_F(SessionTest, FingerprintPinningAndOrdinaryVerification) {
  std::string upper;
  const std::string& fp = SharedPbsServer().pki.fingerprint;
  // Writes the fingerprint the way many tools show it, in upper-case pairs with colons: "ab12"
  // becomes "AB:12". A pin in this form has to match as well.
  for (size_t i = 0; i < fp.size(); i += 2) upper += (i ? ":" : "") + fp.substr(i, 2);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Config pinned = SharedPbsConfig();
  pinned.Fingerprint = upper;
  Client ok(pinned);
  ASSERT_THAT(ok.Connect("host", "pinned", 1700001200), IsOk());
  EXPECT_THAT(previous(ok), ErrorMessageIs("PBS GET /previous: HTTP 400 – no valid previous backup"));

  Config bad = SharedPbsConfig();
  // Has the length of a real SHA-256 fingerprint, so it passes as a pin and fails only in the
  // comparison with the certificate.
  bad.Fingerprint = std::string(64, '0');
  Client b(bad);
  ASSERT_THAT(b.Connect("host", "pinned-b", 1700001201), IsOk());
  // The message quotes the pin as configured and the certificate's actual fingerprint, so that a
  // user can compare them.
  EXPECT_THAT(previous(b), ErrorMessageIs("PBS TLS-Verbindung: PBS: Zertifikat-Fingerprint stimmt nicht (erwartet " +
                                          std::string(64, '0') + ", ist " + fp + ")"));

  Config plain = SharedPbsConfig();
  // With no pin the certificate is verified against the CA file. The same server must be accepted
  // with its own CA and rejected with an empty trust file.
  plain.Fingerprint = "";
  Client trusted(plain, ClientOptions{.ca_file = SharedPbsServer().pki.ca_cert_file});
  ASSERT_THAT(trusted.Connect("host", "pinned-c", 1700001202), IsOk());
  EXPECT_THAT(previous(trusted), ErrorMessageIs("PBS GET /previous: HTTP 400 – no valid previous backup"));
  Client untrusted(plain, ClientOptions{.ca_file = SharedPbsServer().pki.empty_trust_file});
  ASSERT_THAT(untrusted.Connect("host", "pinned-d", 1700001203), IsOk());
  auto r = previous(untrusted);
  ASSERT_FALSE(r);
  // Only the prefix is fixed, since the reason behind it comes from the TLS verification.
  EXPECT_EQ(r.error().message().rfind("PBS TLS-Verbindung: ", 0), 0u) << r.error().message();
}

TEST_F(SessionTest, RequestErrorsAndLifecycle) {
  server().AddFault(PbsFault{.path = "/previous", .status = 404, .body = "not found here\n"});
  Config cfg = SharedPbsConfig();
  cfg.Namespace = "team/a";
  server().ClearRequests();
  Client c(cfg);
  // Before Connect there is no spec to dial, so the request fails at once.
  EXPECT_THAT(previous(c), ErrorIs(ErrNoSession));
  // The empty type has to become "host", which the logged query below confirms.
  ASSERT_THAT(c.Connect("", "life", 1700001300), IsOk());
  EXPECT_THAT(previous(c), ErrorMessageIs("PBS GET /previous: HTTP 404 – not found here"));
  const auto log = server().Requests();
  ASSERT_FALSE(log.empty());
  // The first logged request is the upgrade itself, as the dial comes before /previous. Its keys
  // are in alphabetical order and the slash of the namespace is escaped as %2F.
  EXPECT_EQ(log[0].query, "backup-id=life&backup-time=1700001300&backup-type=host&ns=team%2Fa&store=store1");
  EXPECT_THAT(c.Close(), IsOk());
  // A second Close finds nothing to do and must still succeed.
  EXPECT_THAT(c.Close(), IsOk());
  EXPECT_THAT(previous(c), ErrorIs(ErrNoSession));
}

TEST_F(SessionTest, ConnectAndHandshakeLimits) {
  // Short enough to keep the test quick. The one value bounds both the connecting and the upgrade
  // exchange that follows it.
  const ClientOptions fast{.connect_timeout = 300ms};
  auto stalled = testkit::StalledListener::Start();
  ASSERT_THAT(stalled, IsOk());
  // A server that takes the connection but never speaks TLS, and one that
  // speaks TLS but never answers the upgrade.
  auto silent = testkit::ScriptedServer::Start([](testkit::ServerConn& c) {
    for (;;) {
      auto r = c.ReadSome();
      // Leaves when the client hangs up, so that the server's handler can end.
      if (!r || r->empty()) return;
    }
  });
  ASSERT_THAT(silent, IsOk());
  auto mute = testkit::ScriptedServer::Start(
      [](testkit::ServerConn& c) {
        for (;;) {
          auto r = c.ReadSome();
          if (!r || r->empty()) return;
        }
      },
      testkit::ScriptedServerOptions{.cert_file = SharedPbsServer().pki.cert_file,
                                     .key_file = SharedPbsServer().pki.key_file,
                                     .implicit_tls = true});
  ASSERT_THAT(mute, IsOk());
  struct Case {
    int port;
    std::string prefix;
  };
  // The prefix tells how far each attempt got: the first two fail before TLS is up, the third only
  // while waiting for the status line.
  for (const Case& tc : {Case{(*stalled)->port(), "PBS TLS-Verbindung: "}, Case{(*silent)->port(), "PBS TLS-Verbindung: "},
                         Case{(*mute)->port(), "PBS-Upgrade: keine Antwort: "}}) {
    Config cfg = SharedPbsConfig();
    cfg.Port = tc.port;
    Client c(cfg, fast);
    ASSERT_THAT(c.Connect("host", "limits", 1), IsOk());
    const auto start = Clock::now();
    auto r = previous(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(tc.prefix, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error().message();
    // Far above the 300 ms limit to allow for a busy machine, yet low enough to catch a wait
    // without any limit.
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST_F(SessionTest, SilentPeerIsDetectedByPing) {
  // A silent peer should be given up after about 200 ms + 300 ms = 500 ms.
  Client c(SharedPbsConfig(), ClientOptions{.ping_interval = 200ms, .ping_timeout = 300ms});
  ASSERT_THAT(c.Connect("host", "silent", 1700001400), IsOk());
  // Dials before the fault is set, so the time measured below covers the ping alone and not the
  // handshake.
  EXPECT_FALSE(previous(c));  // session established
  // Silent far longer than the ping needs: the ping must find it, not the
  // server's hanging up (a busy machine delays the ping's verdict).
  server().AddFault(PbsFault{.path = "/blob", .kind = PbsFault::Kind::kStall, .delay = 60s});
  const auto start = Clock::now();
  auto r = c.uploadBlob("x.blob", "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("antwortet nicht"), std::string::npos) << r.error().message();
  // Six times the expected 500 ms, but far below the 60 s stall: passing means that the client
  // gave up by itself.
  EXPECT_LT(Clock::now() - start, 3s);
}

// On a slow uplink a session sends for far longer than the liveness limit
// while the server answers nothing, and its answer to a PING waits behind
// the client's own queued bytes: bytes leaving the socket show that the
// session lives. A path on which nothing moves either way is still given up
// within the limit.
TEST_F(SessionTest, SlowUplinkLivesAFrozenPathDoesNot) {
  // At 1 MiB/s the 5 MiB image needs about 5 s, more than the 4 s that the first half of the test
  // demands.
  auto relay = testkit::ThrottledRelay::Start({.target_port = server().port(), .up_rate = 1 * MiB});
  ASSERT_THAT(relay, IsOk());
  Config cfg = SharedPbsConfig();
  cfg.Port = (*relay)->port();
  // A limit of 2 s without movement: a busy machine may hold the relay
  // back for a good part of a second. The upload takes longer than twice
  // that.
  const ClientOptions limits{.ping_interval = 1s, .ping_timeout = 1s};
  // 1 s until the ping and 1 s for its answer, so 2 s in all.
  const auto limit = limits.ping_interval + limits.ping_timeout;
  const std::string image = testkit::Noise(5 * MiB, 21);  // noise: compression cannot shorten it
  const ImageBackupRequest req{
      .Reader = MemoryReader(image), .Size = static_cast<int64_t>(image.size()), .Archive = "disk0.img.fidx"};
  {
    Client c(cfg, limits);
    ASSERT_THAT(c.Connect("host", "slowlink", 1700002600), IsOk());
    const auto start = Clock::now();
    UploadResult r = c.BackupImage(Context::Background(), req);
    ASSERT_THAT(r.err, IsOk());
    // Proves that the relay really slowed the upload down. Otherwise the session would have
    // survived without being put to the test.
    EXPECT_GT(Clock::now() - start, 2 * limit);
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }

  // A group of its own: the server lets go of the first one only once it
  // has seen that session's connection end, which may come later.
  Client c(cfg, limits);
  ASSERT_THAT(c.Connect("host", "frozenlink", 1700002601), IsOk());
  // Lets the freezer thread leave its loop if the upload ends before 256 KiB have passed; without
  // it the join would hang.
  std::atomic<bool> done{false};
  Clock::time_point frozen_at{};
  // The relay has already counted the bytes of the first upload, so the freezer measures from
  // here.
  const uint64_t before = (*relay)->BytesUp();
  std::thread freezer([&] {
    while (!done && (*relay)->BytesUp() < before + 256 * 1024) std::this_thread::sleep_for(5ms);
    // Needs no atomic: the main thread reads it only after the join. Taken before the freeze, so
    // the measured time cannot come out too short.
    frozen_at = Clock::now();
    (*relay)->Freeze(true);
  });
  UploadResult r = c.BackupImage(Context::Background(), req);
  done = true;
  freezer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err->message().find("antwortet nicht"), std::string::npos) << r.err->message();
  // Allows 2 s for the limit and 3 s for a busy machine.
  EXPECT_LT(Clock::now() - frozen_at, limit + 3s);
}

TEST_F(SessionTest, SlowAnswers) {
  // Two uses, one for each client below. The 500 ms delay lies within the default idle limit but
  // well above the 100 ms of the hasty client.
  server().AddFault(PbsFault{.path = "/blob", .kind = PbsFault::Kind::kDelay, .times = 2, .delay = 500ms});
  Client patient(SharedPbsConfig());
  ASSERT_THAT(patient.Connect("host", "slow", 1700001500), IsOk());
  EXPECT_THAT(patient.uploadBlob("a.blob", "data"), IsOk());

  Client hasty(SharedPbsConfig(), ClientOptions{.stream_idle_timeout = 100ms});
  ASSERT_THAT(hasty.Connect("host", "slow2", 1700001500), IsOk());
  auto r = hasty.uploadBlob("a.blob", "data");
  ASSERT_FALSE(r);
  // The wait ends on the stream's own limit, and the message names the request that got no answer.
  EXPECT_NE(r.error().message().find("PBS POST /blob: keine Antwort seit"), std::string::npos) << r.error().message();
}

TEST_F(SessionTest, RefusedChunkStopsTheUpload) {
  // The first chunk is accepted and the second refused, so the upload fails when part of the image
  // is already stored.
  server().AddFault(PbsFault{.path = "/fixed_chunk", .skip = 1, .status = 500, .body = "boom"});
  const std::string image = testkit::Noise(20 * MiB, 11);
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "refusedchunk", 1700001600), IsOk());
  server().ClearRequests();
  UploadResult r = c.BackupImage(Context::Background(), ImageBackupRequest{.Reader = MemoryReader(image),
                                                                           .Size = 20 * MiB,
                                                                           .Archive = "disk0.img.fidx"});
  EXPECT_THAT(r.err, ErrorMessageIs("PBS POST /fixed_chunk: HTTP 500 – boom"));
  const auto log = server().Requests();
  // After a refused chunk neither the index entries nor the close may be sent, as they would
  // declare an incomplete archive finished.
  EXPECT_EQ(CountRequests(log, "PUT", "/fixed_index"), 0u);
  EXPECT_EQ(CountRequests(log, "POST", "/fixed_close"), 0u);
  ASSERT_THAT(c.Close(), IsOk());
  // The server clears the unfinished snapshot away only after it has seen the connection end, so
  // the directory is checked after this wait.
  ASSERT_TRUE(server().WaitIdle(60s));
  EXPECT_FALSE(sys::PathExists(server().SnapshotDir("host", "refusedchunk", 1700001600)));
}

TEST_F(SessionTest, DroppedConnectionMidUpload) {
  // Two chunk requests get through, the third one breaks the connection.
  server().AddFault(PbsFault{.path = "/fixed_chunk", .kind = PbsFault::Kind::kDrop, .skip = 2});
  const std::string image = testkit::Noise(24 * MiB, 12);
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "dropped", 1700001700), IsOk());
  server().ClearRequests();
  UploadResult r = c.BackupImage(Context::Background(), ImageBackupRequest{.Reader = MemoryReader(image),
                                                                           .Size = 24 * MiB,
                                                                           .Archive = "disk0.img.fidx"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err->message().find("PBS-Sitzung"), std::string::npos) << r.err->message();
  // The session is dead, so finishing has to fail. The log check below makes sure that no /finish
  // reached the server either.
  EXPECT_FALSE(c.FinishSnapshot());
  const auto log = server().Requests();
  EXPECT_EQ(CountRequests(log, "PUT", "/fixed_index"), 0u);
  EXPECT_EQ(CountRequests(log, "POST", "/finish"), 0u);
}

TEST_F(SessionTest, CancelMidUpload) {
  // Holds every chunk request for 1500 ms, so the cancel is bound to meet one that is still
  // waiting.
  server().AddFault(PbsFault{.path = "/fixed_chunk", .kind = PbsFault::Kind::kDelay, .times = -1, .delay = 1500ms});
  const std::string image = testkit::Noise(16 * MiB, 13);
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "cancelled", 1700001800), IsOk());
  server().ClearRequests();
  // Cancelled while the server holds a chunk back: an upload that waited
  // for its answer would take the whole delay after the cancel.
  CancellableContext cc = WithCancel(Context::Background());
  // Written by the canceller and read by the test, hence atomic.
  std::atomic<Clock::time_point> cancelled_at{Clock::time_point::max()};
  // Fires as soon as the server has seen a chunk request. Cancelling earlier could end the upload
  // before anything is in flight.
  testkit::CancelWhen canceller([&] { return server().PeakConcurrent("/fixed_chunk") > 0; },
                                [&] {
                                  // Taken before the cancel, so the measured time includes the
                                  // cancel call itself.
                                  cancelled_at = Clock::now();
                                  cc.cancel();
                                });
  UploadResult r = c.BackupImage(cc.ctx, ImageBackupRequest{.Reader = MemoryReader(image),
                                                            .Size = 16 * MiB,
                                                            .Archive = "disk0.img.fidx"});
  EXPECT_THAT(r.err, ErrorIs(ErrCancelled));
  // Must stay below the 1500 ms delay, or an upload that waits for the held answer would pass as
  // well.
  EXPECT_LT(Clock::now() - cancelled_at.load(), 1200ms);
  const auto log = server().Requests();
  EXPECT_EQ(CountRequests(log, "PUT", "/fixed_index"), 0u);
  EXPECT_EQ(CountRequests(log, "POST", "/fixed_close"), 0u);
}

TEST_F(SessionTest, HostileReaderAnswers) {
  const int64_t t = 1700001900;
  makeSnapshot(SharedPbsConfig(), "hostile", t, testkit::Noise(5 * MiB, 14));
  ASSERT_TRUE(server().WaitIdle(60s));
  Client r(SharedPbsConfig());
  ASSERT_THAT(r.OpenReader("host", "hostile", t), IsOk());
  auto idx = r.DownloadFIDX("disk0.img.fidx");
  ASSERT_THAT(idx, IsOk());
  // All the damage below is done to this one chunk. The reader session stays the same throughout,
  // so each case also shows that the failure before it did not break the session.
  const std::string d0 = idx->Digests[0];

  // Larger than any chunk answer the client accepts, so reading has to stop with an error instead
  // of collecting the whole body.
  server().AddFault(PbsFault{.path = "/chunk", .kind = PbsFault::Kind::kBody, .body = std::string(17 * MiB, 'x')});
  EXPECT_THAT(r.GetChunk(d0), ErrorIs(ErrResponseTooLarge));
  server().AddFault(PbsFault{.path = "/download", .kind = PbsFault::Kind::kBody, .body = "garbage"});
  EXPECT_THAT(r.DownloadFIDX("disk0.img.fidx"), ErrorMessageIs("FIDX disk0.img.fidx: zu kurz (7 Bytes)"));
  // An index header of 4096 bytes with only the magic filled in, followed by entries of 40 bytes:
  // an 8-byte little-endian end offset and a 32-byte digest.
  std::string didx(4096, '\0');
  didx.replace(0, 8, kDynamicIndexMagic);
  // The end offsets must rise. Entry 1 ends at 50, before entry 0 at 100, which would give a chunk
  // of negative length.
  for (uint64_t end : {100, 50}) {
    AppendLe64(didx, end);
    didx += std::string(32, 'd');
  }
  server().AddFault(PbsFault{.path = "/download", .kind = PbsFault::Kind::kBody, .body = didx});
  EXPECT_THAT(r.DownloadDIDX("a.pxar.didx"), ErrorMessageIs("DIDX a.pxar.didx: Eintrag 1 endet bei 50, nicht nach 100"));

  // Damaged and substituted chunks in the store.
  const std::string path = server().ChunkPath(d0);
  auto original = sys::ReadFile(path);
  ASSERT_THAT(original, IsOk());
  std::string flipped = *original;
  // Byte 100 lies behind the 8-byte magic and the 4-byte CRC, so one bit of the payload changes
  // while the header stays valid.
  flipped[100] ^= 1;
  ASSERT_THAT(sys::WriteFile(path, flipped), IsOk());
  EXPECT_THAT(r.GetChunk(d0), ErrorMessageIs("Chunk " + d0 + ": CRC-Fehler"));
  // Both blobs are well formed and carry a correct CRC, so only the comparison with the requested
  // digest can tell that they are the wrong content.
  for (const std::string& other : {testkit::pbsfmt::PlainBlob("other data"), testkit::pbsfmt::CompressedBlob("other")}) {
    ASSERT_THAT(sys::WriteFile(path, other), IsOk());
    EXPECT_THAT(r.GetChunk(d0), ErrorMessageIs("Chunk " + d0 + ": Digest stimmt nicht (beschädigt)"));
  }
  // This client has no key. The message has to say so, although the four bytes in place of the CRC
  // are mere filler.
  ASSERT_THAT(sys::WriteFile(path, std::string(kEncryptedMagic) + "0000"), IsOk());
  EXPECT_THAT(r.GetChunk(d0), ErrorMessageIs("Chunk " + d0 + ": verschlüsselt, aber kein Schlüssel im Speicherziel"));
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, \x08
  // would swallow the zeros behind it.
  ASSERT_THAT(sys::WriteFile(path, "\1\2\3\4\5\6\7\x08" "0000data"), IsOk());
  EXPECT_THAT(r.GetChunk(d0), ErrorMessageIs("Chunk " + d0 + ": unbekannte/verschlüsselte Magic"));
  // Five bytes do not even hold the magic.
  ASSERT_THAT(sys::WriteFile(path, "short"), IsOk());
  EXPECT_THAT(r.GetChunk(d0), ErrorMessageIs("Chunk " + d0 + ": zu kurz"));
  // With the original bytes back the same client reads the chunk, so none of the failures was
  // remembered.
  ASSERT_THAT(sys::WriteFile(path, *original), IsOk());
  EXPECT_THAT(r.GetChunk(d0), IsOk());
}

TEST_F(SessionTest, SubstitutedEncryptedChunkIsCaught) {
  Config enc = SharedPbsConfig();
  enc.EncKey = std::string(32, 'S');
  enc.Encrypt = true;
  const int64_t t = 1700002000;
  makeSnapshot(enc, "swapped", t, testkit::Noise(8 * MiB, 15));
  ASSERT_TRUE(server().WaitIdle(60s));
  Client r(enc);
  ASSERT_THAT(r.OpenReader("host", "swapped", t), IsOk());
  auto idx = r.DownloadFIDX("disk0.img.fidx");
  ASSERT_THAT(idx, IsOk());
  // 8 MiB make two chunks, and the swap below needs both.
  ASSERT_EQ(idx->Digests.size(), 2u);
  // A chunk sealed under the same key, handed out under another digest.
  auto second = sys::ReadFile(server().ChunkPath(idx->Digests[1]));
  ASSERT_THAT(sys::WriteFile(server().ChunkPath(idx->Digests[0]), *second), IsOk());
  EXPECT_THAT(r.GetChunk(idx->Digests[0]),
              ErrorMessageIs("Chunk " + idx->Digests[0] + ": Digest stimmt nicht (beschädigt)"));
  // The other chunk was not touched and must still be readable.
  EXPECT_THAT(r.GetChunk(idx->Digests[1]), IsOk());
}

TEST_F(SessionTest, MalformedPreviousIndexMeansNoReuse) {
  const std::string image = testkit::Noise(5 * MiB, 16);
  const int64_t t = 1700002100;
  makeSnapshot(SharedPbsConfig(), "badprev", t, image);
  ASSERT_TRUE(server().WaitIdle(60s));
  // The size field in the header stays 0, yet one digest follows, so the index contradicts itself
  // and must be rejected.
  std::string fidx(4096, '\0');
  fidx.replace(0, 8, kFixedIndexMagic);
  // The query filter leaves other /previous requests alone, so only the index is replaced.
  server().AddFault(PbsFault{.path = "/previous", .query_contains = "fidx", .kind = PbsFault::Kind::kBody,
                             .body = fidx + std::string(32, 'x')});  // one entry for a size of 0
  Client c(SharedPbsConfig());
  // One second later in the same group, which makes the first snapshot the previous one.
  ASSERT_THAT(c.Connect("host", "badprev", t + 1), IsOk());
  EXPECT_FALSE(c.DownloadPreviousFixedIndex("disk0.img.fidx"));
  UploadResult r = c.BackupImage(Context::Background(), ImageBackupRequest{.Reader = MemoryReader(image),
                                                                           .Size = 5 * MiB,
                                                                           .Archive = "disk0.img.fidx"});
  ASSERT_THAT(r.err, IsOk());
  // 5 MiB make a chunk of 4 MiB and one of 1 MiB. Both count as new although the store already has
  // them, because without a valid index the client knows of nothing to reuse.
  EXPECT_EQ(r.stats.NewChunks, 2);
  EXPECT_THAT(c.FinishSnapshot(), IsOk());
}

}  // namespace
}  // namespace corvid::pbs
