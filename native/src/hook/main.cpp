/*
 * Turns the process arguments into UTF-8 strings and runs the hook program with them.
 */
#include "hook/hook_program.h"
#include "hook/std_io.h"

int main(int argc, char** argv) {
  const auto args = ostrand::hook::program_arguments(argc, argv);
  ostrand::hook::hook_program_main(args);
}
