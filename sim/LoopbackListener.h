// The listening TCP socket both tracker servers of arena-sim open: the simulated stream and the
// replay of a recording. Loopback only, non-blocking, so the single-threaded run loop polls it.
#pragma once

// Listens on 127.0.0.1 at port (0 picks a free one). The socket, or -1 when it cannot be had;
// *boundPort receives the port actually bound.
int listenOnLoopback(int port, int* boundPort);
