// The live view as posctl runs it (--view): the view server started before the robots are
// bound, a snapshot of the controller's state handed to it after each control pass that saw
// something new, and targets clicked on the page applied to the controller's tables, so they
// take effect in the next pass. While a target prompt waits, a click for the robot asked about
// answers it. Without --view nothing of it runs: every call returns at once.
#pragma once

#include <string>
#include <vector>

// Starts the server on bindAddress:port (a dotted IPv4 address; port 0 lets the system choose),
// prints the address to open, token included, and shows the robots at addresses as being bound
// in an image of the controller's imageWidth x imageHeight. Tracking counts as lost after
// staleMs without news (500 ms when 0). The token is the one kept from earlier runs (a new one
// replaces it with newToken), so a page left open reconnects by itself; when it cannot be kept,
// one line on standard error says why. False with one line on standard error when it cannot
// listen.
bool liveViewStart(const std::string& bindAddress, int port, const std::vector<int>& addresses,
                   int staleMs, bool newToken = false);

// Once per pass of the run loop: applies the targets clicked since the last pass and hands the
// server a new snapshot when the tracker sent a new frame, a target changed or the tracking
// went quiet. Cheap otherwise.
void liveViewPass();

// The address printed at start, token included; "" while the view does not run.
std::string liveViewUrl();

// Ends the server's streams and threads.
void liveViewStop();
