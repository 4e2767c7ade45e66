// The main sequence of the program, separate from `main` so that tests can reach its parts.
#pragma once

/// Runs the program and returns the process exit status.
int run_program(int argc, const char* const* argv);
