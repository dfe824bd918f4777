// Datastore administration against the test server.
#include <gtest/gtest.h>

#include "pbs/client.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/pbsserver/client_support.h"
#include "testing/scripted_server.h"

namespace corvid::pbs {
namespace {

using testkit::ErrorMessageIs;
using testkit::IsOk;
using testkit::MemoryReader;
using testkit::PbsFault;
using testkit::SharedPbsConfig;
using testkit::SharedPbsServer;
using namespace std::chrono_literals;

// The tests work against a shared server, so a test that looks at the request log clears it first.
class AdminTest : public testkit::PbsServerTest {
 protected:
  const Context ctx = Context::Background();
};

// Walks through the results of Ping: success, refused credentials, another HTTP error, no
// connection and a wrong certificate.
TEST_F(AdminTest, PingOutcomes) {
  Client c(SharedPbsConfig());
  EXPECT_THAT(c.Ping(ctx), IsOk());

  Config wrong = SharedPbsConfig();
  wrong.Secret = "wrong-token";
  EXPECT_THAT(Client(wrong).Ping(ctx), ErrorMessageIs("PBS: Anmeldung/Berechtigung abgelehnt (Token/ACL prüfen)"));
  server().AddFault(PbsFault{.path = "/status", .status = 403, .body = "forbidden"});
  EXPECT_THAT(c.Ping(ctx), ErrorMessageIs("PBS: Anmeldung/Berechtigung abgelehnt (Token/ACL prüfen)"));

  // The body is cut to 2048 bytes first and trimmed afterwards: the two leading blanks use up two
  // of those bytes, which leaves 2046 letters in the message.
  const std::string body = "  " + std::string(3000, 'e');
  server().AddFault(PbsFault{.path = "/status", .status = 500, .body = body});
  EXPECT_THAT(c.Ping(ctx), ErrorMessageIs("PBS: HTTP 500 – " + std::string(2046, 'e')));

  auto closed = testkit::ClosedPort::Bind();
  ASSERT_THAT(closed, IsOk());
  Config gone = SharedPbsConfig();
  gone.Port = closed->port();
  auto r = Client(gone).Ping(ctx);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix only, because the rest of the text depends on the
  // system.
  EXPECT_EQ(r.error().message().rfind("PBS nicht erreichbar: ", 0), 0u) << r.error().message();

  Config pinned = SharedPbsConfig();
  // Well-formed but not the server's fingerprint. The error names the expected and the actual
  // value, so a changed certificate can be recognised from the message.
  pinned.Fingerprint = std::string(64, 'a');
  EXPECT_THAT(Client(pinned).Ping(ctx),
              ErrorMessageIs("PBS nicht erreichbar: PBS: Zertifikat-Fingerprint stimmt nicht (erwartet " +
                             std::string(64, 'a') + ", ist " + SharedPbsServer().pki.fingerprint + ")"));
}

TEST_F(AdminTest, StatusAndEscapedDatastore) {
  Client c(SharedPbsConfig());
  auto usage = c.DatastoreStatus(ctx);
  ASSERT_THAT(usage, IsOk());
  EXPECT_EQ(usage->Total, uint64_t{1} << 40);
  EXPECT_EQ(usage->Used + usage->Avail, usage->Total);
  // The line break at the end of the body is trimmed from the message.
  server().AddFault(PbsFault{.path = "/status", .status = 500, .body = "oops\n"});
  EXPECT_THAT(c.DatastoreStatus(ctx), ErrorMessageIs("PBS status: HTTP 500 – oops"));

  // The slash in the name must arrive as %2F, or it would split the path. Ping fails for this
  // datastore, and the single log entry shows that it is not tried again.
  Config odd = SharedPbsConfig();
  odd.Datastore = "a b/c";
  server().ClearRequests();
  EXPECT_FALSE(Client(odd).Ping(ctx));
  const auto log = server().Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api2/json/admin/datastore/a%20b%2Fc/status");
}

TEST_F(AdminTest, SnapshotsProtectDeleteVerify) {
  const int64_t t = 1700003000;
  Config cfg = SharedPbsConfig();
  cfg.Namespace = "team";
  {
    Client c(cfg);
    ASSERT_THAT(c.Connect("host", "admin", t), IsOk());
    const std::string image = testkit::Noise(1 << 20, 21);
    UploadResult r = c.BackupImage(ctx, ImageBackupRequest{.Reader = MemoryReader(image),
                                                           .Size = 1 << 20,
                                                           .Archive = "disk0.img.fidx"});
    ASSERT_THAT(r.err, IsOk());
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }
  ASSERT_TRUE(server().WaitIdle(60s));
  Client c(cfg);
  server().ClearRequests();
  auto list = c.ListSnapshots(ctx);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID(), "host/admin/1700003000");
  EXPECT_GT((*list)[0].Size, 0);
  EXPECT_EQ(server().Requests().back().query, "ns=team");
  server().ClearRequests();
  // Without a configured namespace the query must be empty, with no "ns=" left over.
  ASSERT_THAT(Client(SharedPbsConfig()).ListSnapshots(ctx), IsOk());
  EXPECT_EQ(server().Requests().back().query, "");

  ASSERT_THAT(c.SetProtected(ctx, "host", "admin", t, true), IsOk());
  // A protected snapshot cannot be deleted, so the test has to lift the protection before the real
  // deletion further down.
  EXPECT_THAT(c.DeleteSnapshot(ctx, "host", "admin", t),
              ErrorMessageIs("PBS-Löschen: HTTP 400 – cannot remove protected snapshot"));
  server().ClearRequests();
  ASSERT_THAT(c.SetProtected(ctx, "host", "admin", t, false), IsOk());
  // Pins the whole query: the snapshot's three parts, its namespace and the flag, in sorted order.
  EXPECT_EQ(server().Requests().back().query,
            "backup-id=admin&backup-time=1700003000&backup-type=host&ns=team&protected=0");

  server().ClearRequests();
  ASSERT_THAT(c.VerifySnapshot(ctx, "host", "admin", t), IsOk());
  EXPECT_EQ(server().Requests().back().content_type, "application/json; charset=UTF-8");
  server().AddFault(PbsFault{.path = "/verify", .status = 500, .body = "busy"});
  EXPECT_THAT(c.VerifySnapshot(ctx, "host", "admin", t), ErrorMessageIs("PBS-Verify anstoßen: HTTP 500 – busy"));

  ASSERT_THAT(c.DeleteSnapshot(ctx, "host", "admin", t), IsOk());
  // The only snapshot in this namespace is gone, and an empty listing is a success, not an error.
  EXPECT_TRUE(c.ListSnapshots(ctx)->empty());
  server().AddFault(PbsFault{.path = "/snapshots", .status = 502, .body = "bad gateway"});
  EXPECT_THAT(c.ListSnapshots(ctx), ErrorMessageIs("PBS snapshots: HTTP 502 – bad gateway"));
}

// A line break in the host name could add a header to the request. The client can still be
// constructed; the settings error appears with each call, shows the line break escaped, and the
// log proves that nothing was sent.
TEST_F(AdminTest, BadSettingsFailBeforeAnyRequest) {
  Config bad = SharedPbsConfig();
  bad.Host = "127.0.0.1\r\nX-Injected: 1";
  server().ClearRequests();
  Client c(bad);
  EXPECT_THAT(c.Ping(ctx), ErrorMessageIs("PBS: ungültiger Servername \"127.0.0.1\\r\\nX-Injected: 1\""));
  EXPECT_FALSE(c.Connect("host", "x", 1));
  EXPECT_FALSE(c.OpenReader("host", "x", 1));
  EXPECT_TRUE(server().Requests().empty());
}

}  // namespace
}  // namespace corvid::pbs
