/*
 * Keeps a backup datastore in a directory tree and answers the requests of backup, reader and
 * admin clients against it. A backup session opens a snapshot directory, uploads chunks, collects
 * them in index writers, closes those into index files and finishes with a manifest; a reader
 * session downloads an index and then the chunks it names. Chunks are shared by all snapshots and
 * filed under their digest. The datastore mutex covers the group reservations and the admin work
 * on snapshots, while each session's own mutex covers its tables. The .finished marker is what
 * turns a directory into a visible snapshot.
 */
#include "testing/pbsserver/datastore.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "testing/pbsserver/format.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace corvid::testkit::pbsimpl {

namespace {

// Chunk size of fixed indexes, 4 MiB. The positions, offsets and expected lengths of a fixed
// writer are all derived from it.
constexpr uint64_t kFixedChunk = 4u << 20;
// Largest decoded chunk, 16 MiB. The encoded form may be 44 bytes longer.
constexpr uint64_t kMaxChunk = 16u << 20;

Answer Err(int status, std::string msg) { return Answer{status, std::move(msg), "text/plain"}; }
Answer Data(const json& data) { return Answer{200, json{{"data", data}}.dump()}; }

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes URL encoding, so "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after
// it is copied as it stands: "%4" stays "%4".
std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool readFile(const std::string& path, std::string* out) { return pbsfmt::ReadWholeFile(path, out); }

// Writes under a temporary name and renames the result onto the target, so that a reader does not
// meet a file still being written. The counter gives each call its own temporary name, which lets
// two threads write the same target at once.
void writeFileAtomic(const std::string& path, std::string_view data) {
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = path + ".tmp" + std::to_string(counter.fetch_add(1));
  {
    // The block ends the stream's life here, which flushes and closes it before the rename.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  fs::rename(tmp, path);
}

// Accepts one path component of at most 128 characters. Refusing a leading dot rules out ".." and
// keeps request names apart from the store's own entries such as .finished, .protected and
// .chunks.
bool validName(std::string_view s) {
  if (s.empty() || s.size() > 128 || s[0] == '.' || s[0] == '-') return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

bool validType(std::string_view t) { return t == "host" || t == "vm" || t == "ct"; }

// Empty means the root namespace; otherwise one to seven valid names joined by slashes. The loop
// runs while start <= size so that a trailing slash is noticed: for "a/" the second round sees an
// empty name at offset 2 and refuses it.
bool validNs(std::string_view ns) {
  if (ns.empty()) return true;
  size_t start = 0;
  int depth = 0;
  while (start <= ns.size()) {
    size_t slash = ns.find('/', start);
    if (slash == std::string_view::npos) slash = ns.size();
    if (!validName(ns.substr(start, slash - start)) || ++depth > 7) return false;
    start = slash + 1;
  }
  return true;
}

// Takes plain decimal digits only, so a result is never negative and a sign or blank yields
// nullopt. Eighteen digits stay below 10^18, which fits int64_t, so the loop needs no overflow
// check.
std::optional<int64_t> parseInt(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Refuses parameters the schema does not know, as the real server does.
std::optional<Answer> onlyParams(const Params& p, std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : p) {
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
      return Err(400, "parameter verification failed - '" + k + "': schema does not allow additional properties.");
    }
  }
  return std::nullopt;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// JSON body of a call with parameters in the body; the content type must
// say JSON and the body must stay below 64 KiB.
std::optional<json> jsonBody(const Request& req, Answer* err) {
  // A prefix match, so "application/json; charset=utf-8" passes too.
  if (req.content_type.rfind("application/json", 0) != 0) {
    *err = Err(400, "unsupported content type");
    return std::nullopt;
  }
  if (req.body.size() >= 64 * 1024) {
    *err = Err(413, "request body too large");
    return std::nullopt;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // test turns into a 400.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *err = Err(400, "unable to parse json body");
    return std::nullopt;
  }
  return j;
}

// Identity of a snapshot after its parameters passed the checks. An empty ns is the root
// namespace.
struct SnapshotParams {
  std::string type, id, ns;
  int64_t time = 0;
};

// The snapshot named by a session upgrade's query, checked as the server
// checks it.
std::optional<SnapshotParams> sessionParams(const Params& p, const std::string& store, bool backup, Answer* refusal) {
  // Backup sessions may also carry "benchmark". Neither it nor "debug" is read below; they are
  // merely allowed.
  auto bad = backup ? onlyParams(p, {"store", "backup-type", "backup-id", "backup-time", "ns", "debug", "benchmark"})
                    : onlyParams(p, {"store", "backup-type", "backup-id", "backup-time", "ns", "debug"});
  if (bad) {
    *refusal = *bad;
    return std::nullopt;
  }
  auto get = [&](const char* k) { auto it = p.find(k); return it == p.end() ? std::string() : it->second; };
  const auto time = parseInt(get("backup-time"));
  // A missing parameter reads as an empty string. Type, id and time do not accept that, so leaving
  // one out fails here, while a missing ns passes as the root namespace.
  if (get("store") != store || !validType(get("backup-type")) || !validName(get("backup-id")) || !time ||
      !validNs(get("ns"))) {
    *refusal = Err(400, "parameter verification failed");
    return std::nullopt;
  }
  return SnapshotParams{get("backup-type"), get("backup-id"), get("ns"), *time};
}

}  // namespace

// Splits at '&' and then at the first '=', and decodes only afterwards, so an encoded separator
// stays part of its key or value. A key without '=' gets an empty value and a repeated key keeps
// its last one: "a=1&b&a=2" gives a as "2" and b as "".
Params ParseQuery(std::string_view query) {
  Params p;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view kv = query.substr(start, amp - start);
    const size_t eq = kv.find('=');
    if (!kv.empty()) {
      p[decode(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(kv.substr(eq + 1));
    }
    start = amp + 1;
  }
  return p;
}

// State of one running backup. OpenBackup fills in the snapshot's identity and paths before the
// session is handed out; the request handlers take mu for the tables and counters that change
// afterwards.
struct BackupSession {
  std::mutex mu;
  std::string type, id, ns;
  int64_t time = 0;
  std::string dir;
  std::string group;
  // A digest must be in here before appendIndex accepts it. Uploading a chunk adds it, and so does
  // fetching an index of the previous backup, which is how a client reuses old chunks without
  // sending them again.
  std::map<std::string, uint64_t> known;  // hex digest -> chunk size
  // An index being built, held in memory until closeIndex writes it. A fixed writer uses size,
  // positions and appended; a dynamic one uses entries and end.
  struct Writer {
    bool fixed = true;
    std::string name;
    uint64_t size = 0;
    std::vector<std::string> positions;  // fixed: hex digest per position ("" unset)
    // Counts appends rather than filled positions, so setting a position twice counts twice.
    uint64_t appended = 0;
    std::vector<std::pair<uint64_t, std::string>> entries;  // dynamic: end, raw digest
    // Where the next dynamic chunk has to start.
    uint64_t end = 0;
  };
  // Open writers by id. closeIndex takes them out, and finish refuses while one is left.
  std::map<int64_t, Writer> writers;
  int64_t next_wid = 1;
  // Names of the blobs uploaded in this session. finish looks here for the manifest.
  std::set<std::string> blobs;
  // Set by finish once the marker file is written. Without it EndBackup deletes the snapshot
  // directory.
  bool finished = false;
  // Upload totals that finish copies into the manifest. Bytes are counted decoded in chunk_bytes
  // and as sent in chunk_encoded; chunks already in the store count in both and in duplicates too.
  uint64_t chunk_count = 0, chunk_bytes = 0, chunk_encoded = 0, duplicates = 0;
};

// State of one restore. A chunk is served only after an index naming it was downloaded in the same
// session; mu guards that set, while dir stays as OpenReader set it.
struct ReaderSession {
  std::mutex mu;
  std::string dir;
  std::set<std::string> allowed;  // hex digests of downloaded indexes
};

Datastore::Datastore(std::string root, std::string name) : root_(std::move(root)), name_(std::move(name)) {
  fs::create_directories(root_ + "/" + name_ + "/.chunks");
}

Datastore::~Datastore() = default;

// Puts an "ns" directory before every namespace component, so a namespace called "host" cannot
// collide with the backup type of that name. Namespace "a/b" with type vm and id 7 ends in
// /ns/a/ns/b/vm/7; an empty namespace adds nothing.
std::string Datastore::groupDir(const std::string& type, const std::string& id, const std::string& ns) const {
  std::string dir = root_ + "/" + name_;
  size_t start = 0;
  while (!ns.empty() && start <= ns.size()) {
    size_t slash = ns.find('/', start);
    if (slash == std::string::npos) slash = ns.size();
    dir += "/ns/" + ns.substr(start, slash - start);
    start = slash + 1;
  }
  return dir + "/" + type + "/" + id;
}

// The time is written in plain decimal because finishedTimes reads it back from the directory
// name.
std::string Datastore::SnapshotDir(const std::string& type, const std::string& id, int64_t time,
                                   const std::string& ns) const {
  return groupDir(type, id, ns) + "/" + std::to_string(time);
}

// Spreads chunks over subdirectories named after the first four hex digits, so a digest starting
// with abcd lies in .chunks/abcd/ under its full name.
std::string Datastore::ChunkPath(const std::string& hex) const {
  return root_ + "/" + name_ + "/.chunks/" + hex.substr(0, 4) + "/" + hex;
}

size_t Datastore::ChunkCount() const {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_ + "/" + name_ + "/.chunks", ec);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// Clears the files only. Group reservations and the session count stay, so sessions still open
// have to go through EndBackup as usual.
void Datastore::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  std::error_code ec;
  fs::remove_all(root_ + "/" + name_, ec);
  fs::create_directories(root_ + "/" + name_ + "/.chunks");
}

int Datastore::ActiveSessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_sessions_;
}

// Lists the group's finished snapshots, oldest first. Names that are not decimal numbers and
// directories without the .finished marker are left out, and a group that does not exist yet gives
// an empty list. Callers depend on the numeric order: OpenBackup takes the last element as the
// newest.
std::vector<int64_t> Datastore::finishedTimes(const std::string& group_dir) const {
  std::vector<int64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(group_dir, ec)) {
    auto t = parseInt(e.path().filename().string());
    if (t && fs::exists(e.path() / ".finished")) out.push_back(*t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the parameters, then tests and reserves the group under a single lock, so two clients
// cannot both get the same group. On refusal it returns null with the answer filled in and nothing
// reserved. A session that was handed out must be given back through EndBackup, or its group stays
// in use.
std::shared_ptr<BackupSession> Datastore::OpenBackup(const Params& p, Answer* refusal) {
  auto ref = sessionParams(p, name_, true, refusal);
  if (!ref) return nullptr;
  auto s = std::make_shared<BackupSession>();
  s->type = ref->type;
  s->id = ref->id;
  s->ns = ref->ns;
  s->time = ref->time;
  s->group = groupDir(s->type, s->id, s->ns);
  s->dir = SnapshotDir(s->type, s->id, s->time, s->ns);
  std::lock_guard<std::mutex> lock(mu_);
  if (active_groups_.count(s->group) != 0) {
    *refusal = Err(400, "unable to get exclusive lock - backup group is in use");
    return nullptr;
  }
  const auto times = finishedTimes(s->group);
  // An equal time is refused as well: with finished backups at 100 and 200, a new one needs at
  // least 201.
  if (!times.empty() && times.back() >= s->time) {
    *refusal = Err(400, "backup timestamp is older than last backup.");
    return nullptr;
  }
  // Catches a directory without the .finished marker, which the list of finished times above does
  // not contain.
  if (fs::exists(s->dir)) {
    *refusal = Err(400, "backup directory already exists");
    return nullptr;
  }
  fs::create_directories(s->dir);
  active_groups_.insert(s->group);
  ++active_sessions_;
  return s;
}

// Ends a session from OpenBackup, to be called once for each. An unfinished snapshot is removed
// before the group is released, all under the same lock, so the next backup of the group does not
// run into the leftover directory. Chunks already uploaded stay in the store.
void Datastore::EndBackup(BackupSession& s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!s.finished) {
    std::error_code ec;
    fs::remove_all(s.dir, ec);
  }
  active_groups_.erase(s.group);
  --active_sessions_;
}

// Routes a request by method and path. Fixed and dynamic variants share one handler each; the flag
// says which kind of writer the request must refer to.
Answer Datastore::HandleBackup(BackupSession& s, const Request& req) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "POST" && p == "/fixed_chunk") return fixedChunk(s, req, true);
  if (m == "POST" && p == "/dynamic_chunk") return fixedChunk(s, req, false);
  if (m == "POST" && p == "/fixed_index") return createIndex(s, req, true);
  if (m == "POST" && p == "/dynamic_index") return createIndex(s, req, false);
  if (m == "PUT" && p == "/fixed_index") return appendIndex(s, req, true);
  if (m == "PUT" && p == "/dynamic_index") return appendIndex(s, req, false);
  if (m == "POST" && p == "/fixed_close") return closeIndex(s, req, true);
  if (m == "POST" && p == "/dynamic_close") return closeIndex(s, req, false);
  if (m == "POST" && p == "/blob") return uploadBlob(s, req);
  if (m == "POST" && p == "/finish") return finish(s);
  if (m == "GET" && p == "/previous") return previous(s, req);
  if (m == "GET" && p == "/previous_backup_time") return previousTime(s, req);
  return Err(404, "Path '" + p + "' not found.");
}

// Finds the newest finished backup older than this session, or -1. The loop goes from old to new
// and each step overwrites the last result, so a failed verification of the newest one gives -1
// rather than falling back: with 100 good and 200 failed the result is -1, with 100 failed and 200
// good it is 200.
int64_t Datastore::lastValidBackup(const BackupSession& s) const {
  int64_t prev = -1;
  for (int64_t t : finishedTimes(s.group)) {
    const std::string dir = SnapshotDir(s.type, s.id, t, s.ns);
    if (t < s.time) prev = fs::exists(dir + "/.verify-failed") ? -1 : t;
  }
  return prev;
}

Answer Datastore::previousTime(BackupSession& s, const Request& req) {
  // The empty list allows no parameters at all.
  if (auto bad = onlyParams(ParseQuery(req.query), {})) return *bad;
  const int64_t prev = lastValidBackup(s);
  return prev < 0 ? Data(nullptr) : Data(prev);
}

// Returns a file of the previous backup as stored. For an index it also enters the chunks into
// s.known with their lengths, so this session may append them without an upload; other files are
// returned without that step.
Answer Datastore::previous(BackupSession& s, const Request& req) {
  const Params q = ParseQuery(req.query);
  if (auto bad = onlyParams(q, {"archive-name"})) return *bad;
  const std::string name = q.count("archive-name") ? q.at("archive-name") : "";
  if (!validName(name)) return Err(400, "parameter verification failed - 'archive-name'");
  const int64_t prev = lastValidBackup(s);
  if (prev < 0) return Err(400, "no valid previous backup");
  std::string data;
  if (!readFile(SnapshotDir(s.type, s.id, prev, s.ns) + "/" + name, &data)) {
    return Err(400, "unable to open previous archive '" + name + "'");
  }
  std::string why;
  std::lock_guard<std::mutex> lock(s.mu);
  if (endsWith(name, ".fidx")) {
    auto idx = pbsfmt::ParseFixed(data, &why);
    if (!idx) return Err(500, why);
    for (size_t i = 0; i < idx->digests.size(); ++i) {
      // The last chunk may be shorter: for 10 MiB in chunks of 4 MiB, the third one has min(4, 10
      // - 8) = 2 MiB.
      const uint64_t len = std::min<uint64_t>(idx->chunk_size, idx->size - i * idx->chunk_size);
      s.known[pbsfmt::Hex(idx->digests[i])] = len;
    }
  } else if (endsWith(name, ".didx")) {
    auto idx = pbsfmt::ParseDynamic(data, &why);
    if (!idx) return Err(500, why);
    uint64_t start = 0;
    for (const auto& [end, d] : idx->entries) {
      // Dynamic entries store end offsets, so a chunk's length is its end minus the end before it.
      s.known[pbsfmt::Hex(d)] = end - start;
      start = end;
    }
  }
  return Answer{200, data, "application/octet-stream"};
}

// Registers a writer and returns its id. Nothing reaches the disk yet: the index file is written
// when closeIndex accepts the writer.
Answer Datastore::createIndex(BackupSession& s, const Request& req, bool fixed) {
  Answer err;
  auto j = jsonBody(req, &err);
  if (!j) return err;
  for (const auto& [k, v] : j->items()) {
    // Only fixed indexes take a size, since a dynamic one learns its size from the appended
    // chunks. "reuse-csum" is allowed but not read.
    if (k != "archive-name" && !(fixed && (k == "size" || k == "reuse-csum"))) {
      return Err(400, "parameter verification failed - '" + k + "': schema does not allow additional properties.");
    }
  }
  if (!j->contains("archive-name") || !(*j)["archive-name"].is_string()) return Err(400, "missing archive-name");
  const std::string name = (*j)["archive-name"];
  if (!validName(name) || !endsWith(name, fixed ? ".fidx" : ".didx")) return Err(400, "wrong archive extension");
  BackupSession::Writer w;
  w.fixed = fixed;
  w.name = name;
  if (fixed) {
    if (!j->contains("size") || !(*j)["size"].is_number_unsigned() || (*j)["size"].get<uint64_t>() < 1) {
      return Err(400, "parameter verification failed - 'size': value must have a minimum value of 1");
    }
    w.size = (*j)["size"];
    // Rounds up so that a partial last chunk gets a position: 10 MiB needs 3.
    w.positions.resize((w.size + kFixedChunk - 1) / kFixedChunk);
  }
  std::lock_guard<std::mutex> lock(s.mu);
  // Limits writers open at the same time; closing one makes room again.
  if (s.writers.size() >= 256) return Err(400, "too many writers");
  const int64_t wid = s.next_wid++;
  s.writers[wid] = std::move(w);
  return Data(wid);
}

// Stores one uploaded chunk for either kind of index, despite the name. The body is checked
// against the announced sizes and digest, kept in its encoded form, and its decoded length is
// noted for appendIndex.
Answer Datastore::fixedChunk(BackupSession& s, const Request& req, bool fixed) {
  const Params q = ParseQuery(req.query);
  if (auto bad = onlyParams(q, {"wid", "digest", "size", "encoded-size"})) return *bad;
  auto get = [&](const char* k) { auto it = q.find(k); return it == q.end() ? std::string() : it->second; };
  const auto wid = parseInt(get("wid"));
  const auto size = parseInt(get("size"));
  const auto encoded = parseInt(get("encoded-size"));
  const std::string digest = get("digest");
  if (!wid || *wid < 1 || *wid > 256 || !pbsfmt::IsLowerHex64(digest) || !size || *size < 1 ||
      static_cast<uint64_t>(*size) > kMaxChunk || !encoded || *encoded < 13 ||
      static_cast<uint64_t>(*encoded) > kMaxChunk + 44) {
    return Err(400, "parameter verification failed");
  }
  if (req.body.size() != static_cast<uint64_t>(*encoded)) return Err(400, "got blob with unexpected length");
  {
    // The lock is given up again before decoding and hashing, so parallel uploads of a session do
    // not wait for each other's work.
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.writers.find(*wid);
    if (it == s.writers.end() || it->second.fixed != fixed) return Err(400, "writer not registered");
  }
  std::string why;
  // Decoded chunks land in a buffer of the worker thread, reused.
  thread_local std::string storage;
  auto data = pbsfmt::OpenBlob(req.body, kMaxChunk, &storage, &why);
  if (!data) return Err(400, "invalid chunk: " + why);
  const bool encrypted = pbsfmt::KindOf(req.body) == pbsfmt::BlobKind::kEncrypted;
  if (data->size() != static_cast<uint64_t>(*size)) return Err(400, "chunk size mismatch");
  // The digest is recomputed for unencrypted chunks only. That of an encrypted chunk is taken as
  // sent, with the length as the remaining comparison.
  if (!encrypted && pbsfmt::Hex(pbsfmt::Sha256(*data)) != digest) return Err(400, "detected chunk with wrong digest.");
  const std::string path = ChunkPath(digest);
  // Two uploads of the same new chunk may both find it absent. That does no harm, because each
  // writes its own temporary file and the later rename replaces the chunk under the same digest.
  bool dup = fs::exists(path);
  if (!dup) {
    fs::create_directories(fs::path(path).parent_path());
    writeFileAtomic(path, req.body);
  }
  std::lock_guard<std::mutex> lock(s.mu);
  // Entered only after the chunk is in the store, so an index cannot refer to one that was
  // refused.
  s.known[digest] = static_cast<uint64_t>(*size);
  ++s.chunk_count;
  s.chunk_bytes += static_cast<uint64_t>(*size);
  s.chunk_encoded += req.body.size();
  if (dup) ++s.duplicates;
  return Data(nullptr);
}

// Adds known chunks to an open writer, pairing digest-list and offset-list by position. Entries
// are applied one after the other under the session lock; when one is refused, those before it
// stay appended.
Answer Datastore::appendIndex(BackupSession& s, const Request& req, bool fixed) {
  Answer err;
  auto j = jsonBody(req, &err);
  if (!j) return err;
  for (const auto& [k, v] : j->items()) {
    if (k != "wid" && k != "digest-list" && k != "offset-list") return Err(400, "unknown parameter '" + k + "'");
  }
  // Indexing a mutable JSON object adds a null for a missing key, so an absent parameter fails its
  // type test here.
  if (!(*j)["wid"].is_number_integer() || !(*j)["digest-list"].is_array() || !(*j)["offset-list"].is_array() ||
      (*j)["digest-list"].size() != (*j)["offset-list"].size()) {
    return Err(400, "bad index list");
  }
  const int64_t wid = (*j)["wid"];
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.writers.find(wid);
  if (it == s.writers.end() || it->second.fixed != fixed) return Err(400, "writer not registered");
  BackupSession::Writer& w = it->second;
  for (size_t i = 0; i < (*j)["digest-list"].size(); ++i) {
    const json& d = (*j)["digest-list"][i];
    const json& o = (*j)["offset-list"][i];
    if (!d.is_string() || !o.is_number_unsigned()) return Err(400, "bad index entry");
    const std::string hex = d;
    const uint64_t off = o;
    auto k = s.known.find(hex);
    if (k == s.known.end()) return Err(400, "no such chunk " + hex);
    if (fixed) {
      const uint64_t pos = off / kFixedChunk;
      if (off % kFixedChunk != 0 || pos >= w.positions.size()) return Err(400, "bad fixed offset");
      // Has to follow the range check: a position inside the index means off < w.size, so the
      // subtraction cannot wrap. In a 10 MiB image, offset 8 MiB is position 2 and wants 2 MiB.
      const uint64_t want = std::min<uint64_t>(kFixedChunk, w.size - off);
      if (k->second != want) return Err(400, "fixed chunk with wrong size");
      w.positions[pos] = hex;
      ++w.appended;
    } else {
      // A dynamic offset names the start of the chunk and must equal the end so far. Chunks of 100
      // and 150 bytes come with offsets 0 and 100 and are stored with ends 100 and 250.
      if (off != w.end) return Err(400, "dynamic offsets not contiguous");
      w.end += k->second;
      // The keys of s.known are digests that passed IsLowerHex64 or came out of Hex, so Unhex has
      // proper hex to work on.
      w.entries.emplace_back(w.end, *pbsfmt::Unhex(hex));
    }
  }
  return Data(nullptr);
}

// Compares the client's count, size and checksum with what the writer collected, and writes the
// index file only when they agree.
Answer Datastore::closeIndex(BackupSession& s, const Request& req, bool fixed) {
  Answer err;
  auto j = jsonBody(req, &err);
  if (!j) return err;
  // The size test comes last on purpose: by then the four lookups have put their keys in place, so
  // any other count means an extra parameter.
  if (!(*j)["wid"].is_number_integer() || !(*j)["chunk-count"].is_number_unsigned() || !(*j)["csum"].is_string() ||
      !(*j)["size"].is_number_unsigned() || j->size() != 4) {
    return Err(400, "bad close parameters");
  }
  const int64_t wid = (*j)["wid"];
  const uint64_t count = (*j)["chunk-count"];
  const uint64_t size = (*j)["size"];
  const std::string csum = (*j)["csum"];
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.writers.find(wid);
  if (it == s.writers.end() || it->second.fixed != fixed) return Err(400, "writer not registered");
  // A failed close still removes the writer.
  BackupSession::Writer w = std::move(it->second);
  s.writers.erase(it);
  std::string file;
  if (fixed) {
    if (count != w.appended || count != w.positions.size()) return Err(400, "chunk count mismatch");
    if (size != w.size) return Err(400, "fixed writer size mismatch");
    std::vector<std::string> raw;
    for (const auto& hex : w.positions) {
      // The counts above miss one case: with three positions, appending to 0, 0 and 1 also makes
      // three appends but leaves position 2 empty.
      if (hex.empty()) return Err(400, "fixed index has unset positions");
      raw.push_back(*pbsfmt::Unhex(hex));
    }
    if (pbsfmt::Hex(pbsfmt::FixedCsum(raw)) != csum) return Err(400, "fixed index checksum mismatch");
    file = pbsfmt::WriteFixed(w.size, kFixedChunk, raw);
  } else {
    if (count < 1 || size < 1) return Err(400, "parameter verification failed - chunk-count and size must be >= 1");
    if (count != w.entries.size()) return Err(400, "chunk count mismatch");
    if (size != w.end) return Err(400, "dynamic writer size mismatch");
    if (pbsfmt::Hex(pbsfmt::DynamicCsum(w.entries)) != csum) return Err(400, "dynamic index checksum mismatch");
    file = pbsfmt::WriteDynamic(w.entries);
  }
  writeFileAtomic(s.dir + "/" + w.name, file);
  return Data(nullptr);
}

// Stores a blob such as the manifest under the given name. Blobs belong to the snapshot directory,
// unlike chunks, and need no writer.
Answer Datastore::uploadBlob(BackupSession& s, const Request& req) {
  const Params q = ParseQuery(req.query);
  if (auto bad = onlyParams(q, {"file-name", "encoded-size"})) return *bad;
  const std::string name = q.count("file-name") ? q.at("file-name") : "";
  const auto encoded = parseInt(q.count("encoded-size") ? q.at("encoded-size") : "");
  if (!validName(name) || !endsWith(name, ".blob")) return Err(400, "wrong blob file extension");
  // The real server's limit: one chunk's data in an encrypted blob.
  if (encoded && static_cast<uint64_t>(*encoded) > kMaxChunk + 44) {
    return Err(400, "parameter verification failed - 'encoded-size': value must have a maximum value of " +
                        std::to_string(kMaxChunk + 44));
  }
  // A missing or non-numeric encoded-size passes the limit above and is refused here.
  if (!encoded || *encoded < 12 || req.body.size() != static_cast<uint64_t>(*encoded)) {
    return Err(400, "got blob with unexpected length");
  }
  std::string why, storage;
  // Decoding serves as a check only; the file keeps the bytes as they were sent.
  if (!pbsfmt::OpenBlob(req.body, 128u << 20, &storage, &why)) return Err(400, "invalid blob: " + why);
  writeFileAtomic(s.dir + "/" + name, req.body);
  std::lock_guard<std::mutex> lock(s.mu);
  // The name is entered after the file is written, since finish expects to read the manifest once
  // it finds the name.
  s.blobs.insert(name);
  return Data(nullptr);
}

// Completes the snapshot: all writers must be closed and the manifest must be readable and
// describe this very session. The manifest is then written back with the upload statistics, and
// the marker file follows last.
Answer Datastore::finish(BackupSession& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.writers.empty()) return Err(400, "unable to finish backup - there are unclosed writers");
  std::string raw;
  if (s.blobs.count("index.json.blob") == 0 || !readFile(s.dir + "/index.json.blob", &raw)) {
    return Err(400, "unable to finish backup - missing manifest");
  }
  std::string why, storage;
  auto text = pbsfmt::OpenBlob(raw, 128u << 20, &storage, &why);
  // The server has to read the manifest itself, so an encrypted one is refused even if the blob
  // opens.
  if (!text || pbsfmt::KindOf(raw) == pbsfmt::BlobKind::kEncrypted) return Err(400, "unable to load manifest: " + why);
  json m = json::parse(*text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return Err(400, "unable to parse manifest");
  // A missing field reads as null here, which differs from each expected value and so fails too.
  if (m["backup-type"] != s.type || m["backup-id"] != s.id || m["backup-time"] != s.time) {
    return Err(400, "manifest does not match the snapshot");
  }
  // Covers a missing list as well as an explicit null, and gives both their own message.
  if (m["files"].is_null()) return Err(400, "invalid type: null, expected a sequence");
  if (!m["files"].is_array()) return Err(400, "invalid manifest files");
  for (const json& f : m["files"]) {
    if (!f.is_object() || !f["filename"].is_string() || !f["size"].is_number_unsigned() || !f["csum"].is_string() ||
        !pbsfmt::IsLowerHex64(f["csum"].get<std::string>())) {
      return Err(400, "invalid manifest file entry");
    }
    // An entry without a mode counts as "none".
    const json mode = f.value("crypt-mode", json("none"));
    if (mode != "none" && mode != "encrypt" && mode != "sign-only") return Err(400, "unknown crypt mode");
  }
  m["unprotected"]["chunk_upload_stats"] = {{"count", s.chunk_count},
                                           {"size", s.chunk_bytes},
                                           {"compressed_size", s.chunk_encoded},
                                           {"duplicates", s.duplicates}};
  // Replaces the uploaded manifest, so the stored bytes differ from the ones the client sent.
  writeFileAtomic(s.dir + "/index.json.blob", pbsfmt::CompressedBlob(m.dump(2)));
  // Must come after the manifest: from here on listings, readers and later backups treat the
  // snapshot as complete.
  writeFileAtomic(s.dir + "/.finished", "");
  s.finished = true;
  return Data(nullptr);
}

// Opens a finished snapshot for reading. An unfinished one gets the same 404 as an absent one.
// Readers reserve no group and are not part of the active session count.
std::shared_ptr<ReaderSession> Datastore::OpenReader(const Params& p, Answer* refusal) {
  auto ref = sessionParams(p, name_, false, refusal);
  if (!ref) return nullptr;
  auto r = std::make_shared<ReaderSession>();
  r->dir = SnapshotDir(ref->type, ref->id, ref->time, ref->ns);
  if (!fs::exists(r->dir + "/.finished")) {
    *refusal = Err(404, "no such snapshot");
    return nullptr;
  }
  return r;
}

// Serves whole files by name and chunks by digest. The download of an index comes first, as it is
// what unlocks the chunks.
Answer Datastore::HandleReader(ReaderSession& s, const Request& req) {
  const Params q = ParseQuery(req.query);
  if (req.method == "GET" && req.path == "/download") {
    if (auto bad = onlyParams(q, {"file-name"})) return *bad;
    const std::string name = q.count("file-name") ? q.at("file-name") : "";
    std::string data;
    if (!validName(name) || !readFile(s.dir + "/" + name, &data)) return Err(400, "unable to open file '" + name + "'");
    std::string why;
    std::lock_guard<std::mutex> lock(s.mu);
    if (endsWith(name, ".fidx")) {
      // An index that does not parse is still sent, but unlocks no chunks.
      if (auto idx = pbsfmt::ParseFixed(data, &why)) {
        for (const auto& d : idx->digests) s.allowed.insert(pbsfmt::Hex(d));
      }
    } else if (endsWith(name, ".didx")) {
      if (auto idx = pbsfmt::ParseDynamic(data, &why)) {
        for (const auto& e : idx->entries) s.allowed.insert(pbsfmt::Hex(e.second));
      }
    }
    return Answer{200, std::move(data), "application/octet-stream"};
  }
  if (req.method == "GET" && req.path == "/chunk") {
    if (auto bad = onlyParams(q, {"digest"})) return *bad;
    const std::string digest = q.count("digest") ? q.at("digest") : "";
    if (!pbsfmt::IsLowerHex64(digest)) return Err(400, "parameter verification failed - 'digest'");
    {
      // Held for the lookup only, so chunk files can be read in parallel.
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.allowed.count(digest) == 0) return Err(401, "download chunk " + digest + " not allowed");
    }
    std::string data;
    if (!readFile(ChunkPath(digest), &data)) return Err(404, "chunk not found");
    // The chunk goes out in its stored, encoded form; the client does the decoding.
    return Answer{200, std::move(data), "application/octet-stream"};
  }
  return Err(404, "Path '" + req.path + "' not found.");
}

// Answers the datastore's management calls, with suffix as the path within the datastore. The
// namespace comes from the query, except for verify, which takes its own from the body.
Answer Datastore::HandleAdmin(const Request& req, std::string_view suffix) {
  const Params q = ParseQuery(req.query);
  const std::string ns = q.count("ns") ? q.at("ns") : "";
  if (!validNs(ns)) return Err(400, "parameter verification failed - 'ns'");
  if (req.method == "GET" && suffix == "/status") {
    if (auto bad = onlyParams(q, {"verbose"})) return *bad;
    uint64_t used = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ + "/" + name_, ec); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file()) used += it->file_size();
    }
    // The capacity is a fixed 1 TiB (2^40 bytes) and not the disk's, so the reported total does
    // not depend on the machine.
    const uint64_t total = uint64_t{1} << 40;
    return Data(json{{"total", total}, {"used", used}, {"avail", total - used}});
  }
  if (req.method == "GET" && suffix == "/snapshots") {
    if (auto bad = onlyParams(q, {"ns", "backup-type", "backup-id"})) return *bad;
    json list = json::array();
    // Borrows groupDir for its namespace layout with a dummy type and id: for namespace "a" it
    // ends in /ns/a/x/x, and cutting four characters leaves /ns/a.
    std::string base = groupDir("x", "x", ns);
    base = base.substr(0, base.size() - 4);  // strip "/x/x"
    // Keeps deletions and the cleanup of ended sessions from removing directories while they are
    // being listed.
    std::lock_guard<std::mutex> lock(mu_);
    // Types in this order, sorted groups and ascending times make the order of the list the same
    // on each call.
    for (const char* type : {"ct", "host", "vm"}) {
      std::error_code ec;
      std::vector<fs::path> groups;
      for (const auto& g : fs::directory_iterator(base + "/" + type, ec)) groups.push_back(g.path());
      std::sort(groups.begin(), groups.end());
      for (const auto& g : groups) {
        for (int64_t t : finishedTimes(g.string())) {
          const fs::path dir = g / std::to_string(t);
          json files = json::array();
          uint64_t size = 0;
          std::vector<fs::path> names;
          for (const auto& f : fs::directory_iterator(dir)) {
            // Names with a leading dot are markers and the comment, so they count neither as files
            // nor towards the size.
            if (f.path().filename().string()[0] != '.') names.push_back(f.path());
          }
          std::sort(names.begin(), names.end());
          for (const auto& f : names) {
            size += fs::file_size(f);
            files.push_back({{"filename", f.filename().string()}, {"size", fs::file_size(f)}, {"crypt-mode", "none"}});
          }
          json e = {{"backup-type", type},        {"backup-id", g.filename().string()}, {"backup-time", t},
                    {"files", files},             {"size", size},
                    {"protected", fs::exists(dir / ".protected")}, {"owner", "backup@pbs!corvid"}};
          if (fs::exists(dir / ".comment")) {
            std::string c;
            readFile((dir / ".comment").string(), &c);
            e["comment"] = c;
          }
          list.push_back(e);
        }
      }
    }
    return Data(list);
  }
  // Resolves the query to the directory of a finished snapshot, or fills in the error. Its callers
  // hold mu_ from before this call until they are done, so the directory is not deleted between
  // the check and the change.
  auto snapshot = [&](const Params& p, Answer* err) -> std::optional<std::string> {
    auto get = [&](const char* k) { auto it = p.find(k); return it == p.end() ? std::string() : it->second; };
    const auto t = parseInt(get("backup-time"));
    if (!validType(get("backup-type")) || !validName(get("backup-id")) || !t) {
      *err = Err(400, "parameter verification failed");
      return std::nullopt;
    }
    const std::string dir = SnapshotDir(get("backup-type"), get("backup-id"), *t, ns);
    if (!fs::exists(dir + "/.finished")) {
      *err = Err(404, "no such snapshot");
      return std::nullopt;
    }
    return dir;
  };
  Answer err;
  if (req.method == "DELETE" && suffix == "/snapshots") {
    if (auto bad = onlyParams(q, {"backup-type", "backup-id", "backup-time", "ns"})) return *bad;
    std::lock_guard<std::mutex> lock(mu_);
    auto dir = snapshot(q, &err);
    if (!dir) return err;
    if (fs::exists(*dir + "/.protected")) return Err(400, "cannot remove protected snapshot");
    fs::remove_all(*dir);
    return Data(nullptr);
  }
  if (req.method == "PUT" && suffix == "/protected") {
    if (auto bad = onlyParams(q, {"backup-type", "backup-id", "backup-time", "ns", "protected"})) return *bad;
    std::lock_guard<std::mutex> lock(mu_);
    auto dir = snapshot(q, &err);
    if (!dir) return err;
    const std::string flag = q.count("protected") ? q.at("protected") : "";
    if (flag == "1" || flag == "true") {
      writeFileAtomic(*dir + "/.protected", "");
    } else if (flag == "0" || flag == "false") {
      // Removing a marker that is not there is no error, so clearing the flag twice succeeds.
      fs::remove(*dir + "/.protected");
    } else {
      return Err(400, "parameter verification failed - 'protected'");
    }
    return Data(nullptr);
  }
  if (req.method == "POST" && suffix == "/verify") {
    auto j = jsonBody(req, &err);
    if (!j) return err;
    Params p;
    for (const auto& [k, v] : j->items()) {
      if (k != "backup-type" && k != "backup-id" && k != "backup-time" && k != "ns") {
        return Err(400, "parameter verification failed - '" + k + "'");
      }
      // The time may come as a number or as a string: 100 and "100" both end up as the text 100,
      // which parseInt then reads.
      p[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    const std::string vns = p.count("ns") ? p["ns"] : "";
    auto t = parseInt(p["backup-time"]);
    if (!t) return Err(400, "parameter verification failed - 'backup-time'");
    (void)Verify(p["backup-type"], p["backup-id"], *t, vns);
    // The check has already run when this task id is returned. The reply is the same for success
    // and failure; a failure shows in the .verify-failed marker.
    return Data("UPID:corvid-test:verify:" + p["backup-id"]);
  }
  return Err(404, "Path '" + std::string(suffix) + "' not found.");
}

// Checks a snapshot from the top down: marker and manifest, then each listed file against the
// manifest, then each chunk against its index. The first mismatch ends the run.
Result<void> Datastore::Verify(const std::string& type, const std::string& id, int64_t time, const std::string& ns) {
  const std::string dir = SnapshotDir(type, id, time, ns);
  // Leaves the reason in .verify-failed next to the data, where lastValidBackup finds it and stops
  // offering this snapshot as a base, and returns the same reason as the error.
  auto fail = [&](const std::string& why) -> Result<void> {
    writeFileAtomic(dir + "/.verify-failed", why);
    return Unexpected(Error("verify " + type + "/" + id + "/" + std::to_string(time) + ": " + why));
  };
  std::string raw;
  if (!fs::exists(dir + "/.finished") || !readFile(dir + "/index.json.blob", &raw)) return fail("no finished snapshot");
  std::string why, storage;
  auto text = pbsfmt::OpenBlob(raw, 128u << 20, &storage, &why);
  if (!text) return fail("manifest: " + why);
  json m = json::parse(*text, nullptr, false);
  if (m.is_discarded() || !m["files"].is_array()) return fail("manifest does not parse");
  for (const json& f : m["files"]) {
    const std::string name = f["filename"];
    const std::string csum = f["csum"];
    const uint64_t size = f["size"];
    const std::string mode = f.value("crypt-mode", "none");
    std::string data;
    if (!validName(name) || !readFile(dir + "/" + name, &data)) return fail(name + ": missing");
    if (endsWith(name, ".blob")) {
      // For a blob the manifest's size and checksum describe the stored file itself. For an index
      // the size is that of the archive it describes, and the checksum is the one computed over
      // its entries.
      if (data.size() != size) return fail(name + ": size " + std::to_string(size) + " != " + std::to_string(data.size()));
      if (pbsfmt::Hex(pbsfmt::Sha256(data)) != csum) return fail(name + ": checksum mismatch");
      std::string blob_storage;
      if (!pbsfmt::OpenBlob(data, 128u << 20, &blob_storage, &why)) return fail(name + ": " + why);
      continue;
    }
    std::vector<std::string> digests;
    std::vector<uint64_t> lengths;
    if (endsWith(name, ".fidx")) {
      auto idx = pbsfmt::ParseFixed(data, &why);
      if (!idx) return fail(name + ": " + why);
      // Two comparisons are needed: the first ties the index to the manifest, the second ties the
      // entries to the checksum inside the index, so changed entries are found even if the header
      // was left alone.
      if (pbsfmt::Hex(idx->csum) != csum || pbsfmt::FixedCsum(idx->digests) != idx->csum) {
        return fail(name + ": index checksum mismatch");
      }
      if (idx->size != size) return fail(name + ": index size mismatch");
      for (size_t i = 0; i < idx->digests.size(); ++i) {
        digests.push_back(idx->digests[i]);
        lengths.push_back(std::min<uint64_t>(idx->chunk_size, idx->size - i * idx->chunk_size));
      }
    } else if (endsWith(name, ".didx")) {
      auto idx = pbsfmt::ParseDynamic(data, &why);
      if (!idx) return fail(name + ": " + why);
      if (pbsfmt::Hex(idx->csum) != csum || pbsfmt::DynamicCsum(idx->entries) != idx->csum) {
        return fail(name + ": index checksum mismatch");
      }
      // An index without entries describes zero bytes.
      const uint64_t end = idx->entries.empty() ? 0 : idx->entries.back().first;
      if (end != size) return fail(name + ": index size mismatch");
      uint64_t start = 0;
      for (const auto& [e, d] : idx->entries) {
        digests.push_back(d);
        lengths.push_back(e - start);
        start = e;
      }
    } else {
      return fail(name + ": unknown archive type");
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < digests.size(); ++i) {
      const std::string hex = pbsfmt::Hex(digests[i]);
      // A digest that occurs repeatedly in an archive, such as a block of zeros, is read and
      // decoded once. The set starts empty for each file.
      if (!seen.insert(hex).second) continue;
      std::string blob;
      if (!readFile(ChunkPath(hex), &blob)) return fail(name + ": chunk " + hex + " missing");
      std::string chunk_storage;
      auto plain = pbsfmt::OpenBlob(blob, kMaxChunk, &chunk_storage, &why);
      if (!plain) return fail(name + ": chunk " + hex + ": " + why);
      const bool encrypted = pbsfmt::KindOf(blob) == pbsfmt::BlobKind::kEncrypted;
      // Only "encrypt" expects encrypted chunks; "none" and "sign-only" both expect readable ones.
      if (encrypted != (mode == "encrypt")) return fail(name + ": chunk " + hex + ": wrong crypt mode");
      if (plain->size() != lengths[i]) return fail(name + ": chunk " + hex + ": wrong size");
      // As at upload, the digest is recomputed for unencrypted chunks only.
      if (!encrypted && pbsfmt::Sha256(*plain) != digests[i]) return fail(name + ": chunk " + hex + ": wrong digest");
    }
  }
  return {};
}

}  // namespace corvid::testkit::pbsimpl
