// The live view as posctl runs it (--view): the view server started after the address prompt,
// a snapshot of the controller's state handed to it after control passes that saw something
// new, and targets clicked on the page applied to the controller's tables, so they take effect
// in the next pass. Without --view nothing of it runs: every call returns at once.
#pragma once

// False when text is not an IPv4 or IPv6 address literal, the only form --view-bind takes.
bool liveViewAddressValid(const char* text);

// Starts the server on bindAddress:port (0: a port the system chooses), prints the address to
// open, token included, and shows the robots at addresses as being bound. False with one line
// on standard error when it cannot listen.
bool liveViewStart(const char* bindAddress, int port, const int* addresses, int count);

// Once per pass of the run loop: applies the targets clicked since the last pass and hands the
// server a new snapshot when the tracker sent a new frame, a target changed or the tracking
// went quiet. Cheap otherwise.
void liveViewPass();

// Ends the server's streams and threads.
void liveViewStop();
