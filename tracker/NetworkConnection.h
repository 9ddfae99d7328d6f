// The one TCP client connection to the tracker: open within a bounded time, receive one chunk
// without waiting, close. Data flows only from the tracker to us; nothing is ever written to the
// socket. A receive tells "nothing waiting" apart from "the connection is gone" (closed, reset or
// never made), so that the controller can halt the robots and connect again.
#pragma once

// The socket handle; kEmptySocket until an open creates one. -1 is never returned by socket(),
// so a close after a failed or missing open touches nothing it did not create.
constexpr int kEmptySocket = -1;
extern int sock;

// Largest number of bytes one ReceiveTCP takes.
constexpr int kReceiveChunkBytes = 300;
// Longest an open waits for the tracker to answer; a tracker on another host that does not
// answer must not hold the control loop for the kernel's two minutes of retries.
constexpr int kConnectTimeoutMs = 1000;  // [ms]

// Connects to IPAddress (dotted quad) on the low 16 bits of PortNo; the socket is non-blocking
// from the start. 0 when connected, -1 on any failure, a timeout after kConnectTimeoutMs
// included (the created socket stays in sock). A socket left open by an earlier open is closed
// first.
signed char OpenTCPConnection(int PortNo, const char* IPAddress);

// One receive of at most kReceiveChunkBytes into server_reply (no terminating zero). The byte
// count; 0 when there is no connection any more: the tracker closed it, it was reset or broken,
// or it was never made; -1 when the connection stands but nothing is waiting.
int ReceiveTCP(char* server_reply);

// Closes the socket if one was created; safe to call without an open and more than once.
void CloseTCPConnection();
