// Runs a piece of the controller whose prompts and status lines would fill the benchmark's
// report: its standard output goes to /dev/null for the call.
#pragma once

#include <functional>

void withStdoutDiscarded(const std::function<void()>& call);
