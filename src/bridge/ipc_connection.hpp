#pragma once
// The thread behind one accepted bridge connection (internal to the bridge server).
#include <atomic>
#include <cstddef>
#include <memory>

#include "bridge/ipc.hpp"
#include "secrets/secret_memory.hpp"

namespace kelvara {

// What every connection thread shares with the server; it may outlive the server object.
struct ConnectionShared {
    std::shared_ptr<const std::atomic<bool>> stopped;
    std::shared_ptr<const WipedBuffer> token;
    std::shared_ptr<BridgeQueue> queue;
    std::shared_ptr<std::atomic<std::size_t>> active;
};

// Serves one request on `socket` (already counted in `active`), closes it and uncounts it.
void serve_bridge_connection(int socket, ConnectionShared shared);

}  // namespace kelvara
