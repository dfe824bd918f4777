/*
 * Pins the JSON that agent and management server exchange, in both directions. Requests are built
 * as records and their encoding is compared with whole literal strings, so key order and left-out
 * keys count as much as values. Replies go the other way: literal bodies are decoded and checked
 * for raw payload bytes, null against empty lists, and errors on cut or incomplete input. The last
 * test fixes the texts made from HTTP status codes and bodies. The tests share no state.
 */
#include "mgmt/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvid::mgmt {
namespace {

TEST(WireRecords, GoldenEncodings) {
  // The os and arch are not set here, yet the expected text has them: "linux" and "amd64" come
  // from the record or its encoder.
  EnrollRequest enroll{.Token = "tok", .Name = "nas", .Hostname = "nas.local", .AgentVersion = "1.4.0"};
  EXPECT_EQ(EncodeJson(enroll),
            R"({"token":"tok","name":"nas","hostname":"nas.local","os":"linux","arch":"amd64","agentVersion":"1.4.0"})");

  // Lists that are always there come as [] when empty; the others go.
  HeartbeatRequest empty{.AgentVersion = "1.4.0"};
  // False and 0 are written for busy and uptimeSec, while unset fields such as activeJobs,
  // commandResults and isPve leave no key at all.
  EXPECT_EQ(EncodeJson(empty),
            R"({"agentVersion":"1.4.0","busy":false,"uptimeSec":0,"items":[],"vaults":[],"recentJobs":[]})");

  // v1 and v2 show both forms of a vault: v1 leaves the global id, append-only and verify fields
  // unset and gets no keys for them, v2 sets them and does.
  HeartbeatRequest full{
      .AgentVersion = "1.4.0",
      .Busy = true,
      .UptimeSec = 61,
      .Items = {{.ID = "i1", .Name = "Web", .Type = "files", .Enabled = true}},
      .Vaults = {{.ID = "v1", .Name = "NAS", .Type = "local", .UsedBytes = 5},
                 {.ID = "v2", .Name = "G", .Type = "s3", .GlobalID = "g-1", .AppendOnly = true,
                  .LastVerifyAt = "2026-12-01T03:00:00Z", .LastVerifyStatus = "success"}},
      .RecentJobs = {{.ID = "j1", .Type = "backup", .Status = "error", .StartedAt = "2026-12-01T02:00:00+01:00",
                      .Error = "kaputt"}},
      .ActiveJobs = {{.JobID = "j2", .Type = "backup", .Percent = 0.25, .BytesDone = 10, .ReadBps = 7}},
      .CommandResults = {{.ID = "c1", .OK = true, .Result = {R"({"n": 1})"}}, {.ID = "c2", .Error = "nein"}},
      .IsPve = true,
      .OSName = "Debian GNU/Linux 12",
      .LocalIPv4 = "10.0.0.5",
      .GlobalVaultErrors = {{.ID = "g-2", .Name = "Off", .Error = "keine Verbindung"}},
  };
  // The result of c1 is put in as raw JSON, so the space in {"n": 1} survives. c2 has no result
  // and gets no such key, but its ok is still written as false.
  EXPECT_EQ(EncodeJson(full),
            R"({"agentVersion":"1.4.0","busy":true,"uptimeSec":61,)"
            R"("items":[{"id":"i1","name":"Web","type":"files","enabled":true,"vaultName":"","lastStatus":"","lastRun":"","nextRun":""}],)"
            R"("vaults":[{"id":"v1","name":"NAS","type":"local","usedBytes":5,"totalBytes":0,"freeBytes":0},)"
            R"({"id":"v2","name":"G","type":"s3","usedBytes":0,"totalBytes":0,"freeBytes":0,"globalId":"g-1","appendOnly":true,"lastVerifyAt":"2026-12-01T03:00:00Z","lastVerifyStatus":"success"}],)"
            R"("recentJobs":[{"id":"j1","itemName":"","type":"backup","status":"error","startedAt":"2026-12-01T02:00:00+01:00","bytesAdded":0,"error":"kaputt"}],)"
            R"("activeJobs":[{"jobId":"j2","itemName":"","type":"backup","percent":0.25,"bytesDone":10,"totalBytes":0,"secondsLeft":0,"startedAt":"","readBps":7}],)"
            R"("commandResults":[{"id":"c1","ok":true,"result":{"n": 1}},{"id":"c2","ok":false,"error":"nein"}],)"
            R"("isPve":true,"osName":"Debian GNU/Linux 12","localIpv4":"10.0.0.5",)"
            R"("globalVaultErrors":[{"id":"g-2","name":"Off","error":"keine Verbindung"}]})");
}

// The signature covers the payload bytes as the server wrote them, so
// they are kept exactly: white space, escapes, number forms.
TEST(WireReplies, PayloadsAndConfigsAreTheBytesReceived) {
  const std::string body = R"({"ok":true,"nextIntervalMs":15000,"unknown":{"x":[1]},"commands":[)"
                           R"({"id":"a","kind":"run_backup","payload": { "itemId" : "x\u00e4" ,"n":1.50 } ,"issuedAt":10,"expiry":20,"sig":"c2ln"},)"
                           R"({"id":"b","kind":"list_roots"},)"
                           R"({"id":"c","kind":"list_dir","payload":null}],)"
                           R"("serverPubKey":"a2V5","globalVaults":[{"id":"g1","name":"G","type":"s3","config":{"b" :2, "a":1}}]})";
  auto r = DecodeHeartbeatResponse(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->NextIntervalMs, 15000);
  ASSERT_EQ(r->Commands.size(), 3u);
  // The raw text runs from the opening to the closing brace: blanks inside stay, those around the
  // value are dropped. Writing the parsed value again could turn 1.50 into 1.5, and the signature
  // would no longer match.
  EXPECT_EQ(r->Commands[0].Payload.text, R"({ "itemId" : "x\u00e4" ,"n":1.50 })");
  EXPECT_EQ(r->Commands[0].IssuedAt, 10);
  EXPECT_EQ(r->Commands[0].Sig, "c2ln");
  EXPECT_EQ(r->Commands[1].Payload.text, "");  // absent: zero length
  EXPECT_EQ(r->Commands[2].Payload.text, "null");
  EXPECT_EQ(r->ServerPubKey, "a2V5");
  ASSERT_FALSE(r->GlobalVaults.is_null());
  ASSERT_EQ(r->GlobalVaults.size(), 1u);
  EXPECT_EQ(r->GlobalVaults[0].Config.text, R"({"b" :2, "a":1})");

  // No statement about global vaults, or an empty set.
  EXPECT_TRUE(DecodeHeartbeatResponse(R"({"ok":true})")->GlobalVaults.is_null());
  EXPECT_TRUE(DecodeHeartbeatResponse(R"({"ok":true,"globalVaults":null})")->GlobalVaults.is_null());
  auto none = DecodeHeartbeatResponse(R"({"ok":true,"globalVaults":[]})");
  EXPECT_FALSE(none->GlobalVaults.is_null());
  EXPECT_TRUE(none->GlobalVaults.empty());
  EXPECT_EQ(DecodeHeartbeatResponse(R"({"nextIntervalMs":0})")->NextIntervalMs, 0);
}

TEST(WireReplies, ACutReplyFailsAndEnrolmentNeedsAnIdentity) {
  std::string big = R"({"ok":true,"pad":")" + std::string(kMaxReplyBytes, 'x') + R"("})";
  EXPECT_TRUE(DecodeHeartbeatResponse(big));
  // The text before the padding is 18 bytes long, so a cut at kMaxReplyBytes falls inside the pad
  // string. The missing closing quote and brace make the decoder fail, not the size: the longer,
  // full text decodes.
  EXPECT_FALSE(DecodeHeartbeatResponse(std::string_view(big).substr(0, kMaxReplyBytes)));
  EXPECT_FALSE(DecodeHeartbeatResponse(R"({"commands":{"id":"a"}})"));

  auto ok = DecodeEnrollResponse(R"({"deviceId":"d","deviceKey":"k","tenant":"T"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ServerPubKey, "");
  // An empty deviceId counts as a missing one, and all three bodies get the same message.
  for (const char* bad : {R"({"deviceId":"d"})", R"({"deviceKey":"k"})", R"({"deviceId":"","deviceKey":"k"})"}) {
    auto r = DecodeEnrollResponse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "ungültige Server-Antwort");
  }
}

TEST(WireReplies, StatusTexts) {
  EXPECT_EQ(PostStatusError(503, "  busy\n").message(), "HTTP 503: busy");
  EXPECT_EQ(EnrollStatusError(401, "{}").message(), "Anmeldung abgelehnt — Benutzername/Passwort prüfen");
  EXPECT_EQ(EnrollStatusError(403, R"({"error":"Token abgelaufen"})").message(), "Token abgelaufen");
  // An empty error text falls back to the status and the raw body; a filled one, as for 403 above,
  // is shown alone.
  EXPECT_EQ(EnrollStatusError(500, R"({"error":""})").message(), R"(Server-Fehler (HTTP 500): {"error":""})");
  EXPECT_EQ(EnrollStatusError(502, " <html>bad gateway</html> ").message(),
            "Server-Fehler (HTTP 502): <html>bad gateway</html>");
  EXPECT_EQ(TrimBase("https://trellis.example.org//"), "https://trellis.example.org");
}

}  // namespace
}  // namespace corvid::mgmt
