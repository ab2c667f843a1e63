#pragma once
// Ports for the local peers a fixture starts. A port found free may be taken by
// another process before the peer binds it, and then that process answers in the
// peer's place: a fixture proves the port is its own by finding the listening
// socket among the open files of the process it started.

#include <sys/types.h>

namespace telmora::test {

// A port on 127.0.0.1 that nothing listened on a moment ago.
int free_local_port();

// True when process `pid` holds a socket listening on 127.0.0.1:`port` (or on
// every address at that port).
bool listens_on(pid_t pid, int port);

}  // namespace telmora::test
