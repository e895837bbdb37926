#pragma once

#include <optional>

// The options with which a shell, a script or a key binding of the desktop reaches the running
// application over the session bus, and --help and --version.
namespace cli {

// Carries out what the arguments ask and returns the exit status; none when they ask for none
// of it, and the application is to start as usual (the toolkit's own options, and whatever it
// ignores, are left to it). Needs no display, and no QCoreApplication yet: it makes its own.
std::optional<int> run(int argc, char **argv);

} // namespace cli
