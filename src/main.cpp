// Program entry: the desktop window over the program, with the front-end files
// compiled in. Nothing of the program runs before, and the command line is
// never read.
#include "app/embedded_files.h"
#include "desktop/program.h"
#include "platform/process_tree.h"

int main(int, char** argv) {
  // Before any thread or process of ours could inherit it: the start-up
  // sweep would take our own helpers for that instance's leftovers.
  tw::forget_inherited_run_marker();
  tw::ProgramOptions options;
  options.serve = [table = tw::embedded_ui()](std::string_view path) {
    return tw::serve_embedded(table, path);
  };
  tw::run_program(argv[0], std::move(options));
}
