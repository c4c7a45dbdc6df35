// The one executable's entry: the dispatcher chooses the role from the first argument; the
// menu-bar application comes from the desktop module beside the executable.
#include "app/command_line.h"
#include "app/desktop_module.h"

int main(int argc, char** argv) {
  return brivel::app::main_entry(argc, argv, &brivel::app::run_application_from_module);
}
