#include "engine/net/memory_network.h"

namespace talvor {

struct MemoryNetwork::Hub {};

MemoryNetwork::MemoryNetwork(FrameLoop& loop) : MemoryNetwork(loop, Options{}) {}
MemoryNetwork::MemoryNetwork(FrameLoop&, Options) : _hub(std::make_shared<Hub>()) {}
MemoryNetwork::~MemoryNetwork() = default;
void MemoryNetwork::set_options(Options) {}
std::unique_ptr<Transport> MemoryNetwork::make_server() { return nullptr; }
std::unique_ptr<Transport> MemoryNetwork::make_client() { return nullptr; }
void MemoryNetwork::cut(PeerId) {}
size_t MemoryNetwork::in_flight() const { return 0; }
uint64_t MemoryNetwork::state_frames_lost() const { return 0; }

}  // namespace talvor
