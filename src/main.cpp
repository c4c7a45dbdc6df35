// The one executable's entry: the dispatcher chooses the role from the first argument.
#include "app/command_line.h"

int main(int argc, char** argv) { return brivel::app::main_entry(argc, argv); }
