#pragma once
// The direct links on the WebRTC library: a factory behind the mesh's seam.
// Only this header is seen outside; the library stays inside p2p_webrtc.cpp.

#include <memory>

#include "multiplayer/p2p_rtc.h"

namespace mc::p2p {

// Starts the library's threads; they stop when the factory and every
// connection and channel made by it are gone. The network thread is started on
// the calling thread, so its sockets live in the caller's network namespace.
std::shared_ptr<rtc::Factory> makeWebRtcFactory();

// Largest message the channels accept; the mesh's frames stay below it.
inline constexpr std::size_t kWebRtcMaxMessage = 256 * 1024;

} // namespace mc::p2p
