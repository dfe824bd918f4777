// Bringing this device's vaults in line with the global vaults the
// management server defines: new ones created, changed ones updated, ones
// no longer listed removed. Shared storage gets a folder per device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "mgmt/wire.h"
#include "mgmtagent/report.h"

namespace corvid::mgmtagent {

// Lower-case hex SHA-256 of the definition's bytes as they were received.
std::string hashGlobalConfig(std::string_view config);

// The device's own folder below a shared one: the host name joined to a
// relative sub-folder ("\" read as "/"), or to a local path. A sub-folder
// that would lead out of the share ("..") is refused.
Result<std::string> joinRel(std::string_view subdir, std::string_view host);
Result<void> isolatePerClient(api::NewVaultRequest& req, std::string_view host);

// Applies one reply's list (an array, possibly empty); the problems replace
// those in errors.
void syncGlobalVaults(api::API& api, const std::vector<mgmt::GlobalVault>& list, GlobalVaultErrors& errors,
                      std::string_view host);

}  // namespace corvid::mgmtagent
