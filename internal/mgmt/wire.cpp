/*
 * Turns the server's reply bodies into records and its error statuses into messages. The heartbeat
 * decoder goes over the body twice: DecodeJson fills the typed fields, then rawMembersOf picks out
 * the payload and config texts, which are copied over those members by position. The enrolment
 * decoder refuses a reply with an empty device id or key, or with a key that CheckDeviceKey
 * rejects.
 */
#include "mgmt/wire.h"

#include "base/format.h"
#include "base/strings.h"

namespace corvid::mgmt {

namespace {

// Each element's member as it stands in the text, in element order.
Result<std::vector<std::optional<std::string_view>>> rawMembersOf(std::string_view body, std::string_view list,
                                                                  std::string_view member) {
  std::vector<std::optional<std::string_view>> out;
  CORVID_ASSIGN_OR_RETURN(std::optional<std::string_view> raw_list, json::RawMember(body, list));
  if (!raw_list) return out;
  CORVID_ASSIGN_OR_RETURN(std::vector<std::string_view> elems, json::RawElements(*raw_list));
  for (std::string_view e : elems) {
    // A null element still takes a slot, so later positions keep matching the typed list.
    if (e == "null") {
      out.emplace_back();
      continue;
    }
    CORVID_ASSIGN_OR_RETURN(std::optional<std::string_view> m, json::RawMember(e, member));
    out.push_back(m);
  }
  return out;
}

}  // namespace

Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body) {
  HeartbeatResponse r;
  CORVID_TRY(DecodeJson(body, r));
  CORVID_ASSIGN_OR_RETURN(auto payloads, rawMembersOf(body, "commands", "payload"));
  // Copying by index needs both passes to agree on the count; otherwise a payload could land on
  // the wrong command.
  if (payloads.size() != r.Commands.size()) return Unexpected(Errorf("%w: commands", ErrInvalidJson));
  for (size_t i = 0; i < payloads.size(); ++i) {
    r.Commands[i].Payload.text = payloads[i] ? std::string(*payloads[i]) : std::string();
  }
  if (!r.GlobalVaults.is_null()) {
    CORVID_ASSIGN_OR_RETURN(auto configs, rawMembersOf(body, "globalVaults", "config"));
    if (configs.size() != r.GlobalVaults.size()) return Unexpected(Errorf("%w: globalVaults", ErrInvalidJson));
    for (size_t i = 0; i < configs.size(); ++i) {
      r.GlobalVaults[i].Config.text = configs[i] ? std::string(*configs[i]) : std::string();
    }
  }
  return r;
}

Result<EnrollResponse> DecodeEnrollResponse(std::string_view body) {
  EnrollResponse r;
  CORVID_TRY(DecodeJson(body, r));
  // Emptiness is tested here because CheckDeviceKey lets an empty key through.
  if (r.DeviceID.empty() || r.DeviceKey.empty()) return Unexpected(Error(std::string(kBadReplyText)));
  if (auto key = CheckDeviceKey(r.DeviceKey); !key) return Unexpected(Errorf("%s: %w", kBadReplyText, key.error()));
  return r;
}

Result<void> CheckDeviceKey(std::string_view key) {
  // A NUL is a control character too, so it must be tested first to get its own error.
  CORVID_TRY(base::RefuseNul("deviceKey", key));
  if (base::HasControl(key)) return Unexpected(Error("deviceKey contains a control character"));
  return {};
}

Error PostStatusError(int status, std::string_view body) {
  return Errorf("HTTP %d: %s", status, base::TrimSpace(body));
}

Error EnrollStatusError(int status, std::string_view body) {
  if (status == 401) return Error(std::string(kLoginRefusedText));
  struct ErrorReply {
    std::string Error;
    static constexpr auto JsonFields() { return std::tuple(json::Field("error", &ErrorReply::Error)); }
  };
  ErrorReply reply;
  // A body that does not decode, or has no error text, falls through to the message with the
  // status and trimmed body.
  if (DecodeJson(body, reply) && !reply.Error.empty()) return Error(reply.Error);
  return Errorf("Server-Fehler (HTTP %d): %s", status, base::TrimSpace(body));
}

// An address of slashes alone becomes empty.
std::string TrimBase(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

}  // namespace corvid::mgmt
