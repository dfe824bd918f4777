// Reachability tests of S3 and SFTP vaults against loopback listeners and
// closed ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/background.h"
#include "testing/scripted_server.h"
#include "vault/connectors.h"
#include "testing/vault_support.h"

namespace corvid::vault {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::VaultTest;

using testkit::kBg;

// A listening TCP socket on 127.0.0.1 (port 0: any free one). Connections
// complete in the kernel's backlog without an accept.
class Listener {
 public:
  // A failed bind or listen closes the socket and leaves fd_ at -1 and port_ at 0, so a test has
  // to ask ok() before it relies on port().
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // With port 0 the kernel chooses the port during bind, so the number has to be read back from
    // the socket; a is reused as the output buffer.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class PingTest : public VaultTest {};

// The same listener is reached through two spellings of the endpoint: a full URL with a trailing
// slash, and a bare host:port with blanks around it. The second half checks the error text for a
// port that refuses connections.
TEST_F(PingTest, S3ListenerAndClosedPort) {
  Listener l;
  ASSERT_TRUE(l.ok());
  auto v = S3("http://127.0.0.1:" + std::to_string(l.port()) + "/", "secret");
  EXPECT_TRUE(Make(v)->Ping(kBg));
  v.S3->Endpoint = " 127.0.0.1:" + std::to_string(l.port()) + " ";
  EXPECT_TRUE(Make(v)->Ping(kBg));

  auto closed = testkit::ClosedPort::Bind();
  ASSERT_TRUE(closed) << closed.error().message();
  std::string addr = "127.0.0.1:" + std::to_string(closed->port());
  v.S3->Endpoint = "https://" + addr;
  auto r = Make(v)->Ping(kBg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("S3-Endpunkt " + addr + " nicht erreichbar: "));
  EXPECT_THAT(r.error().message(), HasSubstr("connection refused"));
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("secret")));
  // The low-level error must stay attached as the cause, not only be printed into the message.
  EXPECT_TRUE(r.error().cause().has_value());
}

TEST_F(PingTest, S3HttpsEndpointWithUseHttpDialsPort80) {
  auto v = S3("https://127.0.0.1/", "k");
  v.S3->UseHTTP = true;
  auto conn = Make(v);
  auto loc = conn->Connect(kBg);
  ASSERT_TRUE(loc);
  EXPECT_EQ(*loc, "s3:https://127.0.0.1/bkt/repos/" + testkit::kVaultIDText);

  // Binding port 80 may fail, so both outcomes are handled: with our own listener Ping must
  // succeed, otherwise only the address in a failure is checked.
  Listener port80(80);
  auto r = conn->Ping(kBg);
  if (port80.ok()) {
    EXPECT_TRUE(r) << r.error().message();
  } else if (!r) {
    // Someone else holds port 80 or we may not bind it; the address tells.
    EXPECT_THAT(r.error().message(), StartsWith("S3-Endpunkt 127.0.0.1:80 nicht erreichbar: "));
  }
}

TEST(S3PingAddress, Table) {
  struct Case {
    std::string endpoint;
    bool http;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://s3.example.com/", true, "s3.example.com:80"},
      {"http://s3.example.com", false, "s3.example.com:443"},
      {"s3.example.com", false, "s3.example.com:443"},
      {"s3.example.com/", true, "s3.example.com:80"},
      {" minio.local:9000/ ", false, "minio.local:9000"},
      {"http://minio.local:9000/bucket/x", false, "minio.local:9000"},
      {"https://user:pw@s3.example.com:8443", false, "s3.example.com:8443"},
      {"http://[::1]:9000/", true, "[::1]:9000"},
      {"http://[::1]/", true, "[::1]:80"},
      {"10.0.0.1:9000", true, "10.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    model::S3VaultCfg cfg;
    cfg.Endpoint = c.endpoint;
    cfg.UseHTTP = c.http;
    EXPECT_EQ(s3PingAddress(cfg), c.want) << c.endpoint;
  }
}

TEST_F(PingTest, SftpListenerAndClosedPort) {
  Listener l;
  ASSERT_TRUE(l.ok());
  // The blanks around the host must be trimmed before dialling, and must not show up in the error
  // text below.
  auto v = SFTP(" 127.0.0.1 ", "backup", "k");
  v.SFTP->Port = l.port();
  EXPECT_TRUE(Make(v)->Ping(kBg));

  auto closed = testkit::ClosedPort::Bind();
  ASSERT_TRUE(closed) << closed.error().message();
  v.SFTP->Port = closed->port();
  auto r = Make(v)->Ping(kBg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("SFTP-Host 127.0.0.1:" + std::to_string(v.SFTP->Port) + " nicht erreichbar: "));
  EXPECT_THAT(r.error().message(), HasSubstr("connection refused"));

  // An IPv6 literal is shown in brackets.
  v.SFTP->Host = "::1";
  // Something may be listening on that port of the IPv6 loopback, so success is accepted and only
  // the text of a failure is checked.
  r = Make(v)->Ping(kBg);
  if (!r) {
    EXPECT_THAT(r.error().message(), StartsWith("SFTP-Host [::1]:" + std::to_string(v.SFTP->Port)));
  }
  // Ping writes no files.
  EXPECT_TRUE(TempFiles().empty());
}

// The context is cancelled before Ping starts, so the result does not depend on whether port 22
// has a listener. Ping wraps the error with its own text, and Is must still find ErrCancelled
// inside it.
TEST_F(PingTest, CancelledContextStopsPing) {
  auto [ctx, cancel] = WithCancel(kBg);
  cancel();
  auto v = SFTP("127.0.0.1", "backup", "k");
  v.SFTP->Port = 22;
  auto r = Make(v)->Ping(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled)) << r.error().message();
}

// No listener is started here: Ping of these two types must succeed without a server and without
// writing a credential file.
TEST_F(PingTest, CloudStoresWithoutTestAlwaysSucceed) {
  EXPECT_TRUE(Make(GCS("{}"))->Ping(kBg));
  EXPECT_TRUE(Make(Azure("k"))->Ping(kBg));
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace corvid::vault
