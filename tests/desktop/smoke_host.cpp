// The window's smoke test program: the real desktop host and program, serving
// the fixture page of tests/desktop/fixture (packed as the build packs ui/),
// with two commands of its own: "smoke_report" prints one check's result on
// standard output, "smoke_emit" sends a "runner-log" event through the
// runners' real event sink.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/embedded_files.h"
#include "app/ui_packing.h"
#include "desktop/program.h"
#include "platform/private_files.h"

namespace {

using namespace tw;

// The fixture files as an embedded table, kept for the life of the process.
struct FixtureTable {
  std::vector<std::string> paths;
  std::vector<std::string> streams;
  std::vector<std::string> hashes;
  std::vector<EmbeddedFile> files;
  std::vector<std::string_view> hash_views;

  EmbeddedTable table() const { return {files, hash_views}; }
};

std::unique_ptr<FixtureTable> pack_fixture(const std::filesystem::path& folder) {
  auto fixture = std::make_unique<FixtureTable>();
  std::vector<std::size_t> sizes;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto text = read_file(entry.path());
    auto stream = text ? brotli_compress(*text) : std::unexpected(std::string("unreadable"));
    if (!text || !stream) {
      std::fprintf(stderr, "smoke host: cannot pack %s\n", entry.path().c_str());
      std::exit(2);
    }
    fixture->paths.push_back("/" + entry.path().filename().string());
    fixture->streams.push_back(std::move(*stream));
    sizes.push_back(text->size());
    if (entry.path().extension() == ".js") fixture->hashes.push_back(script_hash_source(*text));
  }
  for (std::size_t i = 0; i < fixture->paths.size(); ++i) {
    const std::string& stream = fixture->streams[i];
    fixture->files.push_back(
        {fixture->paths[i],
         {reinterpret_cast<const unsigned char*>(stream.data()), stream.size()},
         sizes[i]});
  }
  for (const std::string& hash : fixture->hashes) fixture->hash_views.push_back(hash);
  return fixture;
}

bool smoke_commands(std::string_view name, const json& args, const CommandReply& reply,
                    RunnerEvents& events) {
  if (name == "smoke_report") {
    const bool ok = args.is_object() && args.value("ok", false) == true;
    std::printf("SMOKE %s %s %s\n", json_str(args, "name").c_str(), ok ? "ok" : "FAIL",
                json_str(args, "detail").c_str());
    std::fflush(stdout);
    reply(CommandOutcome::answer("null"));
    return true;
  }
  if (name == "smoke_emit") {
    emit_runner_log(events, {"smoke", json_str(args, "line"), LogLevel::info});
    reply(CommandOutcome::answer("null"));
    return true;
  }
  return false;
}

}  // namespace

int main(int, char** argv) {
  static const auto fixture = pack_fixture(TAMBERLOWICK_SMOKE_FIXTURE_DIR);
  ProgramOptions options;
  options.serve = [table = fixture->table()](std::string_view path) {
    return serve_embedded(table, path);
  };
  options.extra_commands = smoke_commands;
  run_program(argv[0], std::move(options));
}
