// A busy peer of the camera bus: cheap, valid requests sent on a connection as fast as the host
// takes them, their answers never read. For the hostile tool and the test producer's keeper.
#pragma once

#include <atomic>
#include <functional>

namespace camera_tools {

// The descriptor of this process's connection to the bus (its one Unix socket), or -1.
int bus_socket_descriptor();

// Sends requests on `socket` until `stop` is set or the host lets the connection go; `filled`
// runs once, the first time the host's queue for it is full. False when the socket is none.
bool flood_bus(int socket, const std::atomic<bool>& stop, const std::function<void()>& filled);

}  // namespace camera_tools
