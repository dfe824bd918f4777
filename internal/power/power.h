// Keep-awake hold of backups and restores. Linux machines keep no such hold,
// so Release has nothing to end; the engine calls it after every backup and
// restore all the same, so platforms that need one plug in here.
#pragma once

namespace corvid::power {

void Release();

}  // namespace corvid::power
