// Program entry: the desktop window over the program, with the front-end files
// compiled in. Nothing of the program runs before, and the command line is
// never read.
#include "app/embedded_files.h"
#include "desktop/program.h"

int main(int, char** argv) {
  tw::ProgramOptions options;
  options.serve = [table = tw::embedded_ui()](std::string_view path) {
    return tw::serve_embedded(table, path);
  };
  tw::run_program(argv[0], std::move(options));
}
