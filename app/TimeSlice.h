// Asks the scheduler for a short time slice for the whole process (every thread made after the
// call inherits it). posctl sleeps between frames and must answer each one within a fraction of
// a millisecond; on a machine whose other programs keep the cores busy, a woken posctl with the
// default slice (3 ms here) waits for a busy neighbour's slice to run out before it runs. A
// short slice lets it take the core as soon as it is woken, and it never asks for more time.
#pragma once

#include <string>

// Best effort: a kernel without per-task slices (before Linux 6.12) keeps the default.
void requestShortTimeSlice();

// Puts the calling thread under the first-in-first-out real-time policy at priority (1..99);
// threads it makes afterwards inherit it (the robot library's, which send the commands). Where a
// lab lets posctl have it, no program of normal priority (a browser drawing the live view, a
// compiler) can keep the control loop waiting for a core. False, with *why saying what to change,
// when the system refuses it.
bool requestRealtimePriority(int priority, std::string* why);
