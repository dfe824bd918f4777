// The one check of what a person types to sign the device in, shared by
// the login command and the local page, so the two take the same logins.
#pragma once

#include <optional>
#include <string_view>

namespace corvid::mgmt {

// A sign-in's fields as they will be sent and stored: the username and a
// typed server address already trimmed of white space, the password exactly
// as given.
struct SignInFields {
  std::string_view username;
  std::string_view password;
  std::string_view server_url;
};

enum class SignInField { kUsername, kPassword, kServerURL };

// The first field that must not be sent, or nullopt. A NUL is refused in
// every field (C calls would act on a shorter text than the one checked);
// any other control character in the username or the server address (the
// HTTP client could read another host from such an address, and no login
// name holds one). The password goes as given: a tab may be part of it.
std::optional<SignInField> RefusedSignInField(const SignInFields& f);

}  // namespace corvid::mgmt
