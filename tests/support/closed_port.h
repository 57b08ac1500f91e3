#pragma once
// A loopback port the test knows is closed. Never a well-known one: on a
// developer's or a CI machine a game server, web server or proxy may listen
// on any of them (25565, 80, 8080, even 1 or 9).

#include <string>

namespace mc::test {

// A port of 127.0.0.1 held by a socket that is bound but never listens, for
// the whole test process: a connection to it is refused at once, and no
// other program can take the port meanwhile.
int closedPort();
// "http://127.0.0.1:<closedPort()>"
std::string closedUrl();

} // namespace mc::test
