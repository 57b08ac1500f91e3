#pragma once
// The listening sockets of the game's own processes, as /proc shows them: a
// port the game's output names is the game's only when one of its processes
// listens there.

namespace mc::gamesockets {

// Whether a process of pid's tree (pid and its descendants) holds a TCP
// socket, IPv4 or IPv6, in the listening state on port. False when the tree
// or its sockets cannot be read.
bool treeListensOn(int pid, int port);

} // namespace mc::gamesockets
