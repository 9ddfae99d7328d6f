// The sim programs' command-line reading; see the header.
#include "sim/CommandLine.h"

#include <cstdio>
#include <string>

// Runs CLI11's parse and turns its exceptions into an exit status; the two help requests derive
// from ParseError, so they must be caught before it or --help would count as a bad option.
int parseCommandLine(CLI::App* app, int argc, char** argv, const char* program) {
    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app->exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app->exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s (--help lists every option)\n", program, e.what());
        return kBadOptionStatus;
    }
    return -1;
}
