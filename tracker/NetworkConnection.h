// The one TCP client connection to the tracker: open, receive one chunk without waiting, close.
// Data flows only from the tracker to us; nothing is ever written to the socket. A closed
// connection, a real error and an empty socket all read as "no data this time".
#pragma once

// The socket handle; kEmptySocket until an open creates one. -1 is never returned by socket(),
// so a close after a failed or missing open touches nothing it did not create.
constexpr int kEmptySocket = -1;
extern int sock;

// Largest number of bytes one ReceiveTCP takes.
constexpr int kReceiveChunkBytes = 300;

// Connects to IPAddress (dotted quad) on the low 16 bits of PortNo and switches the socket to
// non-blocking mode. 0 when connected, -1 on any failure (the created socket stays in sock).
// A socket left open by an earlier open is closed first.
signed char OpenTCPConnection(int PortNo, const char* IPAddress);

// One receive of at most kReceiveChunkBytes into server_reply (no terminating zero). The byte
// count, 0 when the tracker has closed the connection, -1 on an error or when nothing is waiting.
int ReceiveTCP(char* server_reply);

// Closes the socket if one was created; safe to call without an open and more than once.
void CloseTCPConnection();
