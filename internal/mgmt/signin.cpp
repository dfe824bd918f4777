/*
 * Tests username, password and server address in that order, so of several bad fields only the
 * first is reported.
 */
#include "mgmt/signin.h"

#include "base/strings.h"

namespace corvid::mgmt {

std::optional<SignInField> RefusedSignInField(const SignInFields& f) {
  if (base::HasControl(f.username)) return SignInField::kUsername;
  if (base::HasNul(f.password)) return SignInField::kPassword;
  if (base::HasControl(f.server_url)) return SignInField::kServerURL;
  return std::nullopt;
}

}  // namespace corvid::mgmt
