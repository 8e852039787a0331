#pragma once

// The types of the values the application model publishes, complete, for the window above app: the
// records, the live state, the services' status and the Mixing Station snapshot.

#include "app/GignetPresence.hpp"
#include "app/VORNEAppModel.hpp"
#include "mixer/MixingStationClient.hpp"
#include "model/CoreModels.hpp"
#include "model/ShowAuthority.hpp"
#include "support/ServiceStatus.hpp"
