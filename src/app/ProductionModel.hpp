#pragma once

#include "app/VORNEAppModel.hpp"

#include <asio/any_io_executor.hpp>

#include <memory>

namespace vorne {

// The process's own settings for a real run, made first of all: the soft open-file limit raised to
// the hard one, since the window's QML, the listeners and every console exchange take descriptors,
// and with the usual soft limit a burst of bus reads leaves the window none to load with.
void prepareProductionProcess();

// Run first on the LAN link's own thread: its name in the system's thread list, and real-time
// scheduling where the system allows it, so cue timers and peers' replies run as soon as they are
// due even while other programs keep every core busy.
void prepareLinkThread();
// Run first on the thread that stores accepted show states: its name.
void prepareLiveStateThread();

// The model of a real run over the product's own services: the keyring, the package store in the
// data folder and the cloud at its product address, sharing one URL session. `pool` is the worker
// pool's executor, `link` the LAN link's own thread, `liveState` the thread that stores accepted
// show states.
std::shared_ptr<VORNEAppModel> makeProductionModel(asio::any_io_executor main, asio::any_io_executor pool,
                                                   asio::any_io_executor link, asio::any_io_executor liveState);

} // namespace vorne
