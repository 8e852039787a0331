#pragma once

#include "app/VORNEAppModel.hpp"

#include <asio/any_io_executor.hpp>

#include <memory>

namespace vorne {

// The process's own settings for a real run, made first of all: the soft open-file limit raised to
// the hard one, since the window's QML, the listeners and every console exchange take descriptors,
// and with the usual soft limit a burst of bus reads leaves the window none to load with.
void prepareProductionProcess();

// The model of a real run over the product's own services: the keyring, the package store in the
// data folder and the cloud at its product address, sharing one URL session. `pool` is the worker
// pool's executor, `link` the LAN link's own thread, `liveState` the thread that stores accepted
// show states.
std::shared_ptr<VORNEAppModel> makeProductionModel(asio::any_io_executor main, asio::any_io_executor pool,
                                                   asio::any_io_executor link, asio::any_io_executor liveState);

} // namespace vorne
