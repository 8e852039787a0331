#pragma once

// What the soak driver's parts share: the seeded shows and the subcommands.

#include "model/CoreModels.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vorne::soak {

// The show the link runs (the earlier gig, so the window opens it first) and a second package.
inline constexpr std::int64_t runningShowID = 5;
inline constexpr std::int64_t otherShowID = 8;
OfflineShowBundle runningShow();
OfflineShowBundle otherShow();

// Every song of the running show in setlist order: the order the master plays them in.
struct Slot {
    std::string setlistID;
    std::string songID;
};
std::vector<Slot> runningOrder(const OfflineShowBundle& bundle);

// Each subcommand returns the process's exit status.
int checkPorts();
int seed();
// `count` packages of a usual touring show's weight and a stored session.
int seedTour(int count);
int checkStore(const std::vector<std::string>& args);
int runLoad(const std::vector<std::string>& args);

// "--name value" pairs; a missing name gives the fallback.
std::string option(const std::vector<std::string>& args, const std::string& name, const std::string& fallback);
long long numberOption(const std::vector<std::string>& args, const std::string& name, long long fallback);

} // namespace vorne::soak
