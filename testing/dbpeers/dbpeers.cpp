/*
 * Starts throwaway MariaDB and PostgreSQL servers on loopback ports and runs SQL on them for the
 * tests. The first request for a peer creates a folder, initialises a data directory in it,
 * launches the server and waits until its port accepts connections; the outcome is then kept for
 * the rest of the process. A server that came up moves into one mutex-guarded list that owns its
 * process and folder, while the peer only points at it. Emptying that list, on request or when the
 * tests end, stops the servers, so no SQL may be sent through a peer after that.
 */
#include "testing/dbpeers/dbpeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/scripted_server.h"

namespace corvid::testkit {
namespace {

// Covers only the wait for the port after launch; preparing the data directory has its own limit
// of 120 seconds in both start functions.
constexpr auto kStartLimit = std::chrono::seconds(90);
// Has SQL escaping needs (quotes, blanks, '$') but no backslash, so it can
// go into a SQL literal with quotes doubled.
constexpr std::string_view kPassword = "Geheim 'x' \"y\" $z";

// Only a completed TCP handshake counts as open. On loopback a port nobody listens on refuses at
// once, so polling with a blocking connect is cheap.
bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The environment of the server and client programs: no PG*/MYSQL* settings
// of the caller, and a HOME without option files.
std::vector<std::string> CleanEnv(const std::string& home) {
  std::vector<std::string> env;
  for (const auto& e : sys::Environ()) {
    // These are prefix matches, so PGHOST and MYSQL_PWD both go. The old HOME must be dropped too,
    // or the list would hold two HOME entries once the new one is appended.
    if (e.rfind("PG", 0) == 0 || e.rfind("MYSQL", 0) == 0 || e.rfind("HOME=", 0) == 0) continue;
    env.push_back(e);
  }
  env.push_back("HOME=" + home);
  return env;
}

// Returns standard output only if the program exits with success; otherwise the error carries the
// program's name, its status and its output, standard error first. Because the limit also applies
// to the Sql methods, a statement there has 60 seconds by default.
Result<std::string> RunTool(const std::string& program, std::vector<std::string> args, const std::string& home,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
  CORVID_ASSIGN_OR_RETURN(std::string path, sys::LookPath(program));
  auto tctx = WithTimeout(Context::Background(), limit);
  CORVID_ASSIGN_OR_RETURN(sys::Output out, sys::RunCapture(tctx.ctx, sys::Command{.path = path,
                                                                                  .args = std::move(args),
                                                                                  .env = CleanEnv(home)}));
  if (!out.status.ok()) {
    return Unexpected(Errorf("%s: %s: %s", program, out.status.String(), base::TrimSpace(out.err + out.out)));
  }
  return out.out;
}

Result<void> WaitForPort(int port, const std::string& what, const std::string& log_path) {
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  // The port is tried before the clock is read, so a server that opens it during the last sleep
  // still counts as started.
  while (!PortOpen(port)) {
    if (std::chrono::steady_clock::now() > until) {
      std::string log = sys::ReadFile(log_path).value_or("");
      // Keeps the end of the log, where the reason for a failed start usually stands: of 5000
      // bytes, the last 2000 from offset 3000.
      if (log.size() > 2000) log = log.substr(log.size() - 2000);
      return Unexpected(Errorf("%s did not open port %d: %s", what, port, log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// Doubles single quotes only: a'b becomes 'a''b'. Backslashes pass through unchanged, and MariaDB
// reads them as escapes by default, so the input must hold none.
std::string SqlLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// One started server: its folder and process, stopped at the end of the tests.
struct Server {
  std::string dir;
  std::unique_ptr<sys::Process> proc;
  sys::File log;

  // The process ends first, since its output goes to log and its data lies in dir. Start functions
  // that fail midway rely on this too: their local Server cleans up whatever had been set up by
  // then.
  ~Server() {
    if (proc) {
      proc->Terminate();
      (void)proc->Wait();
    }
    (void)log.Close();
    if (!dir.empty()) (void)sys::RemoveAll(dir);
  }
};

std::mutex g_mu;
// Allocated and never deleted, so static destruction at exit does not touch the servers; they go
// when the list is cleared.
std::vector<std::unique_ptr<Server>>* g_servers = new std::vector<std::unique_ptr<Server>>();

class StopServers : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> lock(g_mu);
    g_servers->clear();
  }
};
// Registered during static initialisation, before main runs the tests. GoogleTest takes ownership
// of the object and calls TearDown after the last test.
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new StopServers());

}  // namespace

void StopDbPeers() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_servers->clear();
}

namespace {

Result<std::unique_ptr<Server>> NewServer(const std::string& prefix) {
  auto s = std::make_unique<Server>();
  CORVID_ASSIGN_OR_RETURN(s->dir, sys::MkdirTemp("", prefix));
  // The postgres user has to pass through this folder to reach its data, although the folder
  // itself stays with the user running the tests.
  if (::chmod(s->dir.c_str(), 0755) != 0) return Unexpected(SysError("chmod", s->dir, errno));
  return s;
}

Result<void> Launch(Server& s, const std::string& program, std::vector<std::string> args) {
  CORVID_ASSIGN_OR_RETURN(s.log, sys::File::Create(s.dir + "/server.log", 0644));
  CORVID_ASSIGN_OR_RETURN(std::string path, sys::LookPath(program));
  sys::Command cmd{.path = path, .args = std::move(args), .env = CleanEnv(s.dir)};
  // Both streams share one log, which WaitForPort quotes on failure. The command keeps a pointer
  // to s.log, so the Server must stay at its address; it lives on the heap, and only its
  // unique_ptr moves.
  cmd.stderr_writer = &s.log;
  cmd.stdout_writer = &s.log;
  cmd.kill_grace = std::chrono::seconds(20);
  CORVID_ASSIGN_OR_RETURN(s.proc, sys::Process::Start(Context::Background(), std::move(cmd)));
  return {};
}

}  // namespace

struct MariaDbPeer::State {
  // Not owned: g_servers holds the Server, and this pointer is valid until that list is cleared.
  Server* server = nullptr;
  std::string socket;
  int port = 0;
};

struct PostgresPeer::State {
  Server* server = nullptr;
  std::string socket_dir;
  int port = 0;
};

namespace {

Result<MariaDbPeer::State> StartMariaDb() {
  if (!sys::LookPath("mariadbd") || !sys::LookPath("mariadb-install-db") || !sys::LookPath("mysql")) {
    return Unexpected(Error("MariaDB is not installed (mariadb-server, mariadb-client)"));
  }
  CORVID_ASSIGN_OR_RETURN(auto s, NewServer("corvid-mariadb-"));
  std::string data = s->dir + "/data", run = s->dir + "/run";
  CORVID_TRY(sys::MkdirAll(run, 0755));
  std::vector<std::string> user;
  // mariadbd refuses to run as root unless told so explicitly; under any other account the option
  // is left out.
  if (::geteuid() == 0) user = {"--user=root"};
  // MariaDB programs accept --no-defaults only as the first argument. The normal root
  // authentication gives a root account without a password, so the socket logins below work
  // whichever system user runs the tests.
  std::vector<std::string> install = {"--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=normal",
                                      "--skip-test-db"};
  install.insert(install.end(), user.begin(), user.end());
  CORVID_TRY(RunTool("mariadb-install-db", install, s->dir, std::chrono::seconds(120)));
  CORVID_ASSIGN_OR_RETURN(int port, UnusedPort());
  MariaDbPeer::State st{.server = s.get(), .socket = run + "/mysqld.sock", .port = port};
  std::vector<std::string> args = {"--no-defaults",           "--datadir=" + data,
                                   "--bind-address=127.0.0.1", "--port=" + std::to_string(port),
                                   "--socket=" + st.socket,    "--pid-file=" + run + "/mysqld.pid",
                                   "--skip-name-resolve",      "--skip-log-bin",
                                   "--innodb-buffer-pool-size=32M", "--log-error=" + s->dir + "/server.log"};
  args.insert(args.end(), user.begin(), user.end());
  CORVID_TRY(Launch(*s, "mariadbd", args));
  CORVID_TRY(WaitForPort(port, "mariadbd", s->dir + "/server.log"));
  // The account is bound to the address because the server runs with --skip-name-resolve and
  // matches TCP clients by IP, not by the name localhost.
  std::string sql = "CREATE USER 'corvid'@'127.0.0.1' IDENTIFIED BY " + SqlLiteral(kPassword) +
                    "; GRANT ALL ON *.* TO 'corvid'@'127.0.0.1' WITH GRANT OPTION;";
  CORVID_TRY(RunTool("mysql", {"--no-defaults", "--socket=" + st.socket, "--user=root", "-e", sql}, s->dir));
  // Only a server that is ready and has its account gets here. Moving the unique_ptr leaves the
  // Server where it is, so st.server stays valid.
  std::lock_guard<std::mutex> lock(g_mu);
  g_servers->push_back(std::move(s));
  return st;
}

Result<std::string> PostgresBin() {
  std::vector<std::string> versions;
  // Tries the newest version first. Both programs must exist, as a folder with only the client
  // tools cannot run a server.
  for (int v = 30; v >= 9; --v) {
    std::string bin = Sprintf("/usr/lib/postgresql/%d/bin", v);
    if (sys::PathExists(bin + "/postgres") && sys::PathExists(bin + "/initdb")) return bin;
  }
  return Unexpected(Error("PostgreSQL is not installed (postgresql)"));
}

Result<PostgresPeer::State> StartPostgres() {
  CORVID_ASSIGN_OR_RETURN(std::string bin, PostgresBin());
  if (!sys::LookPath("psql")) return Unexpected(Error("psql is not installed (postgresql-client)"));
  // PostgreSQL refuses to run as root, and switching to its own user takes root, hence both this
  // check and setpriv.
  if (::geteuid() != 0) return Unexpected(Error("starting PostgreSQL as user postgres needs root"));
  struct passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) return Unexpected(Error("no system user postgres"));
  if (!sys::LookPath("setpriv")) return Unexpected(Error("setpriv is missing (util-linux)"));
  CORVID_ASSIGN_OR_RETURN(auto s, NewServer("corvid-postgres-"));
  std::string pg = s->dir + "/pg", run = pg + "/run", pwfile = pg + "/pw";
  CORVID_TRY(sys::MkdirAll(run, 0755));
  CORVID_TRY(sys::WriteFile(pwfile, std::string(kPassword) + "\n", 0600));
  // initdb creates data inside pg, the server puts its socket in run, and the password file has
  // mode 0600, so all three must belong to postgres.
  for (const std::string& p : {pg, run, pwfile}) {
    if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Unexpected(SysError("chown", p, errno));
  }
  // setpriv replaces itself with the program, so the server is our child.
  std::vector<std::string> as_postgres = {"--reuid=postgres", "--regid=postgres", "--init-groups", "--"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> a = as_postgres;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // Socket connections are trusted and TCP ones need the password: Sql uses the first way, the
  // login handed to tests the second.
  CORVID_TRY(RunTool("setpriv",
                     with({bin + "/initdb", "-D", pg + "/data", "-U", "postgres", "--auth-local=trust",
                           "--auth-host=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C.UTF-8", "-N"}),
                     pg, std::chrono::seconds(120)));
  CORVID_ASSIGN_OR_RETURN(int port, UnusedPort());
  PostgresPeer::State st{.server = s.get(), .socket_dir = run, .port = port};
  // Turning off fsync and its companions trades crash safety for speed, which costs nothing with
  // data that is deleted after the tests.
  CORVID_TRY(Launch(*s, "setpriv",
                    with({bin + "/postgres", "-D", pg + "/data", "-c", "listen_addresses=127.0.0.1", "-p",
                          std::to_string(port), "-k", run, "-c", "fsync=off", "-c", "full_page_writes=off",
                          "-c", "synchronous_commit=off"})));
  CORVID_TRY(WaitForPort(port, "postgres", s->dir + "/server.log"));
  std::lock_guard<std::mutex> lock(g_mu);
  g_servers->push_back(std::move(s));
  return st;
}

// Starts the peer once; later calls get the same peer or the same failure.
template <class Peer>
Peer* SharedPeer(std::once_flag& once, Result<typename Peer::State> (*start)(), std::string* why) {
  // Each Peer type gets its own pair of statics, matching the once flag of its Shared.
  static Peer* peer = nullptr;
  static std::string failure;
  std::call_once(once, [&] {
    auto st = start();
    if (!st) {
      // Returning normally marks the once flag as done, so a failed start is not tried again and
      // later callers read the stored message.
      failure = st.error().message();
      return;
    }
    peer = new Peer(new typename Peer::State(*st));
  });
  if (peer == nullptr && why != nullptr) *why = failure;
  return peer;
}

// A libpq connection string that names one database, whatever it holds.
std::string DbnameConninfo(std::string_view db) {
  // psql treats a --dbname value containing = as a connection string, so a database called a=b
  // must be wrapped. Quotes and backslashes are escaped: o'b becomes dbname='o\'b'.
  std::string out = "dbname='";
  for (char c : db) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

MariaDbPeer::MariaDbPeer(State* st)
    : st_(st), login_{.Host = "127.0.0.1", .Port = st->port, .User = "corvid", .Password = std::string(kPassword)} {}

MariaDbPeer* MariaDbPeer::Shared(std::string* why) {
  static std::once_flag once;
  return SharedPeer<MariaDbPeer>(once, StartMariaDb, why);
}

Result<std::string> MariaDbPeer::Sql(std::string_view sql, std::string_view database) const {
  // Goes through the socket as root, independent of the corvid login. Rows come back tab-separated
  // and without a header.
  std::vector<std::string> args = {"--no-defaults", "--socket=" + st_->socket, "--user=root", "--batch",
                                   "--skip-column-names"};
  if (!database.empty()) args.push_back("--database=" + std::string(database));
  args.push_back("-e");
  args.emplace_back(sql);
  return RunTool("mysql", args, st_->server->dir);
}

PostgresPeer::PostgresPeer(State* st)
    : st_(st), login_{.Host = "127.0.0.1", .Port = st->port, .User = "postgres", .Password = std::string(kPassword)} {}

PostgresPeer* PostgresPeer::Shared(std::string* why) {
  static std::once_flag once;
  return SharedPeer<PostgresPeer>(once, StartPostgres, why);
}

Result<std::string> PostgresPeer::Sql(std::string_view sql, std::string_view database) const {
  // -X skips the user's psqlrc, and -t with -A leaves bare rows with fields separated by |.
  // Several statements in one string run as a single transaction unless they contain their own
  // BEGIN and COMMIT, so CREATE DATABASE needs a call to itself.
  std::vector<std::string> args = {"-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", st_->socket_dir,
                                   "-p", std::to_string(st_->port), "-U", "postgres",
                                   "--dbname=" + DbnameConninfo(database.empty() ? "postgres" : database),
                                   "-c", std::string(sql)};
  return RunTool("psql", args, st_->server->dir);
}

}  // namespace corvid::testkit
