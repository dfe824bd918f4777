// All shared records of the system in one include.
#pragma once

#include "model/config.h"
#include "model/item.h"
#include "model/job.h"
#include "model/listing.h"
#include "model/settings.h"
#include "model/vault.h"
