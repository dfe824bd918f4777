/*
 * Runs the agent's console commands and answers with an exit status: 0 for success or help, 1 for
 * a failed action, 2 for flags that do not parse. RunSubcommand picks the handler by the first
 * argument. A handler parses its flags, sets KESTREL_HOME and only then opens AgentState, since
 * Open takes the home folder from there. Login enrols with the server before it saves the
 * management settings, so a failed enrolment leaves them as they were; logout and status work on
 * the stored settings.
 */
#include "agentcmd/subcommands.h"

#include <unistd.h>

#include <cstring>

#include "agentcmd/installenv.h"
#include "agentcmd/state.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/strings.h"
#include "machineid/machineid.h"
#include "mgmt/client.h"
#include "mgmt/signin.h"

namespace corvid::agentcmd {

namespace {

constexpr std::string_view kRestart = "sudo systemctl restart corvid-agent";

void print(Writer& w, std::string_view text) { (void)w.Write(text); }

// Parses a subcommand's flags; a status when it must end here.
std::optional<int> parseFlags(Invocation& inv, base::FlagSet& fs) {
  // args[0] is the subcommand's own name, which RunSubcommand has already matched, so inv.args is
  // not empty here. Indexes that the flag set reports are therefore one lower than those of
  // inv.args.
  const std::vector<std::string> args(inv.args.begin() + 1, inv.args.end());
  auto r = fs.Parse(args);
  if (r) return std::nullopt;
  if (r.error().Is(base::ErrHelp)) {
    print(inv.err, fs.Usage());
    return 0;
  }
  print(inv.err, r.error().message() + "\n" + fs.Usage());
  return 2;
}

int fatal(Invocation& inv, const std::string& msg) {
  print(inv.err, msg + "\n");
  return 1;
}

// The flag wins, then the home from the install files; when both are empty, a KESTREL_HOME already
// in the environment stays in force. Otherwise the final 1 lets setenv replace it.
void setHome(const std::string& flag, const Invocation& inv) {
  std::string home = flag.empty() ? ReadInstallHome(InstallFiles(inv.install_root)) : flag;
  if (!home.empty()) ::setenv("KESTREL_HOME", home.c_str(), 1);
}

std::string hostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that was
  // cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int runLogin(Invocation& inv) {
  base::FlagSet fs("login");
  std::string* home = fs.String("home", "", "data/config root (default: KESTREL_HOME or OS default)");
  std::string* user = fs.String("trellis-user", "", "customer login username");
  std::string* pass = fs.String("trellis-pass", "", "customer login password (prompted if omitted)");
  std::string* token = fs.String("trellis-token", "", "raw enrollment token (alternative to user/pass)");
  std::string* url = fs.String("trellis-url", "", "override the built-in TRELLIS URL");
  std::string* fingerprint = fs.String("trellis-fingerprint", "", "override the built-in TRELLIS cert fingerprint");
  std::string* update = fs.String("update-url", "", "override the self-update host (default: install env / TRELLIS URL)");
  std::string* name = fs.String("name", "", "friendly device name (default: hostname)");
  if (auto end = parseFlags(inv, fs)) return *end;
  // A password typed on the command line leaves the process's arguments at
  // once, so others on the machine cannot read it there.
  if (inv.wipe_arg) {
    // The flag set counts from after the subcommand: in "login --trellis-pass=x" it sees the
    // argument at 0, while inv.args has it at 1. Parsing worked on copies, so pass keeps its
    // value.
    for (size_t at : fs.ValueIndexes("trellis-pass")) inv.wipe_arg(at + 1);
  }

  const InstallEnv install = ReadInstallEnv(InstallFiles(inv.install_root));
  // A flag wins over the install files. The URL has a third source, the built-in default;
  // fingerprint and update URL may stay empty.
  if (url->empty()) *url = install.TrellisURL;
  if (fingerprint->empty()) *fingerprint = install.Fingerprint;
  if (update->empty()) *update = install.UpdateURL;
  const std::string server = url->empty() ? std::string(DefaultTrellisURL()) : *url;

  const std::string username(base::TrimSpace(*user));
  std::string password = *pass;
  // With a token, neither user name nor password is demanded and no prompt appears.
  if (token->empty()) {
    if (username.empty()) return fatal(inv, "Bitte --trellis-user (Kundenlogin) oder --trellis-token angeben.");
    // A password on the command line is sent as given; only a typed one
    // loses the blanks around it.
    if (password.empty() || password == "-") {
      const std::string prompt = Sprintf("TRELLIS-Passwort für %s: ", username);
      password = std::string(base::TrimSpace(inv.ask_password ? inv.ask_password(prompt) : PromptPassword(prompt)));
    }
    if (password.empty()) return fatal(inv, "Kein Passwort angegeben.");
  }
  // The login itself is judged as the page judges it; the rest is the
  // server's or the install's text, where no control character belongs.
  auto refuse = [&](const char* flag) {
    return fatal(inv, Sprintf("Login fehlgeschlagen: Steuerzeichen in --%s nicht erlaubt", flag));
  };
  if (const auto refused = mgmt::RefusedSignInField({username, password, server})) {
    return refuse(*refused == mgmt::SignInField::kUsername   ? "trellis-user"
                  : *refused == mgmt::SignInField::kPassword ? "trellis-pass"
                                                              : "trellis-url");
  }
  // These checks run after the install defaults were merged in, so those values are covered too,
  // and before any state is opened or the server is called.
  for (const auto& [flag, value] : {std::pair<const char*, const std::string&>{"trellis-token", *token},
                                    {"trellis-fingerprint", *fingerprint},
                                    {"name", *name},
                                    {"update-url", *update}}) {
    if (base::HasControl(value)) return refuse(flag);
  }

  setHome(*home, inv);
  auto state = AgentState::Open();
  if (!state) return fatal(inv, Sprintf("Initialisierung fehlgeschlagen: %v", state.error()));
  api::Service& svc = (*state)->service();
  const std::string machine = machineid::Stable(svc.ManagementLink().MachineID);
  const std::string device_name = name->empty() ? hostName() : *name;

  mgmt::Config cfg{.ServerURL = server,
                   .Fingerprint = *fingerprint,
                   .Username = username,
                   .Password = password,
                   .EnrollToken = *token,
                   .MachineID = machine,
                   .Name = device_name,
                   .Hostname = hostName(),
                   .Version = inv.version};
  // The enrolment has 30 seconds in all; the guard cancels the context when the function returns.
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ScopedCancel guard(ctx.cancel);
  auto enrolled = mgmt::Enroll(ctx.ctx, cfg);
  if (!enrolled) return fatal(inv, Sprintf("Login fehlgeschlagen: %v", enrolled.error()));

  auto saved = svc.UpdateSettings([&](model::Settings& s) -> Result<void> {
    // A fresh record replaces the whole section, so nothing from an earlier login, such as its
    // device key, carries over.
    model::ManagementConfig m;
    m.Enabled = true;
    m.ServerURL = server;
    m.Fingerprint = *fingerprint;
    m.Username = username;
    m.Password = password;
    m.EnrollToken = *token;
    m.MachineID = machine;
    m.DeviceID = enrolled->DeviceID;
    m.DeviceKey = enrolled->DeviceKey;
    if (!enrolled->ServerPubKey.empty()) m.ServerPubKey = enrolled->ServerPubKey;
    m.UpdateURL = *update;
    s.Management = std::move(m);
    return {};
  });
  if (!saved) return fatal(inv, Sprintf("Konfiguration speichern fehlgeschlagen: %v", saved.error()));
  print(inv.out, Sprintf("✓ Angemeldet als %q (Mandant %s). Gerät: %s\n", username, enrolled->Tenant, device_name));
  print(inv.out, "  Der Dienst 'corvid-agent' übernimmt ab jetzt Heartbeat + Fernsteuerung aus dem TRELLIS.\n");
  print(inv.out, "  Dienst neu starten:  " + std::string(kRestart) + "\n");
  return 0;
}

// Resets the whole management section to its defaults, credentials and device key included. A
// running service goes on with what it loaded until it is restarted, hence the hint at the end.
int runLogout(Invocation& inv) {
  base::FlagSet fs("logout");
  std::string* home = fs.String("home", "", "data/config root");
  if (auto end = parseFlags(inv, fs)) return *end;
  setHome(*home, inv);
  auto state = AgentState::Open();
  if (!state) return fatal(inv, Sprintf("Initialisierung fehlgeschlagen: %v", state.error()));
  auto saved = (*state)->service().UpdateSettings([](model::Settings& s) -> Result<void> {
    s.Management = model::ManagementConfig{};
    return {};
  });
  if (!saved) return fatal(inv, Sprintf("Konfiguration speichern fehlgeschlagen: %v", saved.error()));
  print(inv.out, "✓ Vom TRELLIS abgemeldet. '" + std::string(kRestart) + "' stoppt den Heartbeat.\n");
  return 0;
}

int runStatus(Invocation& inv) {
  base::FlagSet fs("status");
  std::string* home = fs.String("home", "", "data/config root");
  if (auto end = parseFlags(inv, fs)) return *end;
  setHome(*home, inv);
  auto state = AgentState::Open();
  if (!state) return fatal(inv, Sprintf("Initialisierung fehlgeschlagen: %v", state.error()));
  const model::ManagementConfig m = (*state)->service().GetSettings().Management;
  print(inv.out, "corvid-agent " + inv.version + "\n");
  // Login sets Enabled together with the server's DeviceID, so both must be there. Not being
  // signed in is an answer and not a failure, so the exit status is 0 as well.
  if (!m.Enabled || m.DeviceID.empty()) {
    print(inv.out, "TRELLIS: nicht angemeldet  (corvid-agent login --trellis-user <kunde>)\n");
    return 0;
  }
  print(inv.out, Sprintf("TRELLIS: angemeldet als %s\n  Server:  %s\n  Gerät:   %s\n",
                         m.Username.empty() ? std::string("(Token)") : m.Username, m.ServerURL, m.DeviceID));
  return 0;
}

}  // namespace

std::string_view DefaultTrellisURL() { return CORVID_DEFAULT_TRELLIS_URL; }

// Looks at the first argument alone. A word it does not know gives nullopt rather than an error,
// and the version forms are answered without opening any state.
std::optional<int> RunSubcommand(Invocation& inv) {
  if (inv.args.empty()) return std::nullopt;
  const std::string_view cmd = inv.args[0];
  if (cmd == "version" || cmd == "-version" || cmd == "--version" || cmd == "-v") {
    print(inv.out, "corvid-agent " + inv.version + "\n");
    return 0;
  }
  if (cmd == "login") return runLogin(inv);
  if (cmd == "logout") return runLogout(inv);
  if (cmd == "status") return runStatus(inv);
  return std::nullopt;
}

// The length stays the same, as memset stops before the terminating zero. "--trellis-pass=a=b"
// becomes "--trellis-pass=xxx": the first "=" ends the flag name, so one inside the password is
// overwritten too. A separate value such as "a=b" has no leading dash and is overwritten whole.
void WipeArgument(char* arg) {
  if (arg == nullptr) return;
  char* from = arg;
  if (arg[0] == '-') {
    if (char* eq = std::strchr(arg, '=')) from = eq + 1;
  }
  std::memset(from, 'x', std::strlen(from));
}

}  // namespace corvid::agentcmd
