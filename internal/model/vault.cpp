#include "model/vault.h"

namespace corvid::model {

std::optional<std::string> Vault::EffectiveVerifyCron() const {
  if (VerifyCron.empty()) return std::string(kDefaultVerifyCron);
  if (VerifyCron == "off") return std::nullopt;  // exactly "off": "OFF" is taken as an expression
  return VerifyCron;
}

}  // namespace corvid::model
