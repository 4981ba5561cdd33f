#include "control/control_server.h"

namespace tw {

std::filesystem::path control_json_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kControlJsonName;
}

struct ControlServer::Impl {
  std::filesystem::path app_data_dir;
};

ControlServer::ControlServer(AppState&, Logs&, AgentRegistry&, Clock&, StopSignal,
                             std::filesystem::path app_data_dir, ControlLimits)
    : impl_(std::make_unique<Impl>(Impl{std::move(app_data_dir)})) {}

ControlServer::~ControlServer() = default;

bool ControlServer::start() { return false; }
void ControlServer::stop() {}
void ControlServer::join() {}

std::filesystem::path ControlServer::control_json_path() const {
  return tw::control_json_path(impl_->app_data_dir);
}

std::uint16_t ControlServer::port() const { return 0; }

}  // namespace tw
