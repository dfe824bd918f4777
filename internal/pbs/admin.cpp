// Datastore administration: one HTTPS request (HTTP/1.1, own connection,
// 20-second limit) per call.
#include <tuple>

#include "base/format.h"
#include "json/json.h"
#include "net/https.h"
#include "pbs/client.h"

namespace corvid::pbs {

namespace {

struct StatusData {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Avail = 0;
  static constexpr auto JsonFields() {
    using S = StatusData;
    return std::tuple(json::Field("total", &S::Total), json::Field("used", &S::Used), json::Field("avail", &S::Avail));
  }
};

// The figures sit inside a "data" object, hence the two nested types:
// {"data":{"total":100,"used":40,"avail":60}} ends up as a usage of 100, 40 and 60.
struct StatusReply {
  StatusData Data;
  static constexpr auto JsonFields() { return std::tuple(json::Field("data", &StatusReply::Data)); }
};

// For calls that need only the status and, on failure, a short text. A longer body is cut here and
// does not fail the call.
constexpr size_t kErrorBodyLimit = 2048;

}  // namespace

namespace {

// Builds and sends the requests for one Client call. It holds only a reference, so it must not
// outlive that client.
struct Rest {
  const Client& c;

  // Each request gets a fresh HTTP client. Connecting and the whole exchange share the same limit,
  // so a slow connection leaves less time for the reply. Calls that parse the body pass truncate
  // as false, because JSON cut in the middle would not decode.
  net::HttpClient client(size_t max_body, bool truncate) const {
    net::HttpClientOptions o;
    o.timeout = c.options().rest_timeout;
    o.connect_timeout = c.options().rest_timeout;
    o.max_body = max_body;
    o.truncate_body = truncate;
    o.pin_sha256 = c.config().Fingerprint;
    o.ca_file = c.options().ca_file;
    o.no_proxy = true;
    o.http1_only = true;
    if (!c.config().Secret.empty()) o.redact = {c.config().Secret};
    return net::HttpClient(o);
  }

  // Datastore "a b/c" with suffix "/status" gives ".../datastore/a%20b%2Fc/status": the escaped
  // slash keeps the name one path segment. The suffix is appended unescaped, so it must be a fixed
  // path that starts with a slash.
  std::string url(std::string_view suffix, const Query& q) const {
    // Appended piece by piece: g++ 12 warns falsely about the chained form.
    std::string u = baseURL(c.config());
    u.append("/api2/json/admin/datastore/").append(pathEscape(c.config().Datastore)).append(suffix);
    if (!q.empty()) u.append("?").append(encodeQuery(q));
    return u;
  }

  // Fails only when no HTTP response came back; a 404 or 500 is returned as a normal result, so
  // each caller has to test the status with ok(). The Content-Type header is sent only along with
  // a body.
  Result<net::HttpResponse> Do(const Context& ctx, std::string method, std::string_view suffix, const Query& q,
                               size_t max_body, bool truncate, std::string body = {}) const {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = url(suffix, q);
    req.headers.emplace_back("Authorization", c.authHeader());
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
    req.body = std::move(body);
    auto resp = client(max_body, truncate).Do(ctx, req);
    if (!resp) return Unexpected(tlsError(resp.error()));
    return resp;
  }

  // The type, ID and time together name one snapshot within a namespace. "ns" is left out when no
  // namespace is configured, not sent empty.
  Query snapshotQuery(const std::string& type, const std::string& id, int64_t time) const {
    Query q{{"backup-id", {id}}, {"backup-time", {std::to_string(time)}}, {"backup-type", {type}}};
    if (!c.config().Namespace.empty()) q["ns"] = {c.config().Namespace};
    return q;
  }
};

// Redirects count as failures too: 302 is outside 200 to 299.
bool ok(int status) { return status >= 200 && status <= 299; }

}  // namespace

Result<void> Client::Ping(const Context& ctx) {
  // A settings error is kept in the client and returned here before anything is sent; the other
  // calls below start the same way.
  if (cfg_err_) return Unexpected(*cfg_err_);
  auto resp = Rest{*this}.Do(ctx, "GET", "/status", {}, kErrorBodyLimit, true);
  if (!resp) return Unexpected(Errorf("PBS nicht erreichbar: %w", resp.error()));
  if (ok(resp->status)) return {};
  // Both statuses get one fixed hint in place of the server's text, since a bad token and a
  // missing permission are looked up in the same settings.
  if (resp->status == 401 || resp->status == 403) {
    return Unexpected(Error("PBS: Anmeldung/Berechtigung abgelehnt (Token/ACL prüfen)"));
  }
  return Unexpected(Errorf("PBS: HTTP %d – %s", resp->status, bodyText(resp->body)));
}

Result<DatastoreUsage> Client::DatastoreStatus(const Context& ctx) {
  if (cfg_err_) return Unexpected(*cfg_err_);
  // The reply has to be parsed, so it gets 1 MiB and is not truncated.
  CORVID_ASSIGN_OR_RETURN(net::HttpResponse resp, Rest{*this}.Do(ctx, "GET", "/status", {}, 1 << 20, false));
  if (!ok(resp.status)) return Unexpected(Errorf("PBS status: HTTP %d – %s", resp.status, bodyText(resp.body)));
  StatusReply reply;
  CORVID_TRY(DecodeJson(resp.body, reply));
  return DatastoreUsage{reply.Data.Total, reply.Data.Used, reply.Data.Avail};
}

Result<std::vector<Snapshot>> Client::ListSnapshots(const Context& ctx) {
  if (cfg_err_) return Unexpected(*cfg_err_);
  Query q;
  if (!cfg_.Namespace.empty()) q["ns"] = {cfg_.Namespace};
  // A listing grows with the number of snapshots, hence the much larger limit of 64 MiB.
  CORVID_ASSIGN_OR_RETURN(net::HttpResponse resp, Rest{*this}.Do(ctx, "GET", "/snapshots", q, 64u << 20, false));
  if (!ok(resp.status)) return Unexpected(Errorf("PBS snapshots: HTTP %d – %s", resp.status, bodyText(resp.body)));
  return parseSnapshotList(resp.body);
}

Result<void> Client::DeleteSnapshot(const Context& ctx, const std::string& type, const std::string& id, int64_t time) {
  if (cfg_err_) return Unexpected(*cfg_err_);
  Rest rest{*this};
  CORVID_ASSIGN_OR_RETURN(net::HttpResponse resp,
                          rest.Do(ctx, "DELETE", "/snapshots", rest.snapshotQuery(type, id, time), kErrorBodyLimit, true));
  if (!ok(resp.status)) return Unexpected(Errorf("PBS-Löschen: HTTP %d – %s", resp.status, bodyText(resp.body)));
  return {};
}

Result<void> Client::SetProtected(const Context& ctx, const std::string& type, const std::string& id, int64_t time,
                                  bool on) {
  if (cfg_err_) return Unexpected(*cfg_err_);
  Rest rest{*this};
  Query q = rest.snapshotQuery(type, id, time);
  // Added to the same query that names the snapshot; the flag is sent as "1" or "0".
  q["protected"] = {on ? "1" : "0"};
  CORVID_ASSIGN_OR_RETURN(net::HttpResponse resp, rest.Do(ctx, "PUT", "/protected", q, kErrorBodyLimit, true));
  if (!ok(resp.status)) return Unexpected(Errorf("PBS-Schutz setzen: HTTP %d – %s", resp.status, bodyText(resp.body)));
  return {};
}

// The parameters go in a JSON body here, unlike the query used for deleting and protecting, so the
// time is a number and not text. Success means only that the server accepted the request; the
// outcome of the verification is not part of it.
Result<void> Client::VerifySnapshot(const Context& ctx, const std::string& type, const std::string& id, int64_t time) {
  if (cfg_err_) return Unexpected(*cfg_err_);
  json::Writer w;
  w.BeginObject();
  w.Key("backup-id");
  w.String(id);
  w.Key("backup-time");
  w.Int(time);
  w.Key("backup-type");
  w.String(type);
  if (!cfg_.Namespace.empty()) {
    w.Key("ns");
    w.String(cfg_.Namespace);
  }
  w.EndObject();
  CORVID_ASSIGN_OR_RETURN(net::HttpResponse resp,
                          Rest{*this}.Do(ctx, "POST", "/verify", {}, kErrorBodyLimit, true, w.Take()));
  if (!ok(resp.status)) {
    return Unexpected(Errorf("PBS-Verify anstoßen: HTTP %d – %s", resp.status, bodyText(resp.body)));
  }
  return {};
}

}  // namespace corvid::pbs
