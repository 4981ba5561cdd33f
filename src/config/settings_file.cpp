#include "config/settings_file.h"

#include <array>
#include <set>
#include <system_error>
#include <vector>

#include "config/settings_json.h"
#include "platform/private_files.h"

namespace tw {
namespace {

// The objects and arrays of a settings document whose keys are checked for
// repeats; every other object is free-form.
enum class Place { settings, agent_list, agent, account, other };

bool is_record_key(Place place, std::string_view key) {
  static constexpr std::array<std::string_view, 4> settings_keys = {"server", "codexBin", "agents",
                                                                    "account"};
  static constexpr std::array<std::string_view, 12> agent_keys = {
      "alias", "provider", "model",     "conversation", "folders",   "mode",
      "role",  "lead",     "autostart", "web",          "everySecs", "timeoutSecs"};
  static constexpr std::array<std::string_view, 6> account_keys = {"alias", "name",     "email",
                                                                   "role",  "deviceId", "server"};
  auto in = [key](const auto& keys) {
    for (auto known : keys) {
      if (known == key) return true;
    }
    return false;
  };
  switch (place) {
    case Place::settings:
      return in(settings_keys);
    case Place::agent:
      return in(agent_keys);
    case Place::account:
      return in(account_keys);
    default:
      return false;
  }
}

// Follows the parser through the document and notes a record key that appears
// twice in one object (the JSON library would silently keep the last one).
class RepeatedKeyFinder {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames_.push_back({place_of_child(true), {}, {}});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back({place_of_child(false), {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        if (frames_.empty() || !parsed.is_string()) break;
        Frame& frame = frames_.back();
        frame.last_key = parsed.get<std::string>();
        if (is_record_key(frame.place, frame.last_key) &&
            !frame.keys.insert(frame.last_key).second && !repeated_) {
          repeated_ = frame.last_key;
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  }

  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  struct Frame {
    Place place;
    std::set<std::string, std::less<>> keys;
    std::string last_key;
  };

  Place place_of_child(bool is_object) const {
    if (frames_.empty()) return is_object ? Place::settings : Place::other;
    const Frame& parent = frames_.back();
    if (parent.place == Place::settings) {
      if (parent.last_key == "agents" && !is_object) return Place::agent_list;
      if (parent.last_key == "account" && is_object) return Place::account;
    }
    if (parent.place == Place::agent_list && is_object) return Place::agent;
    return Place::other;
  }

  std::vector<Frame> frames_;
  std::optional<std::string> repeated_;
};

}  // namespace

std::expected<AppConfig, std::string> parse_settings(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("the file starts with a byte-order mark");
  }
  // The JSON library reads a zero byte as the end of the input, so whatever
  // follows one would be ignored; no JSON text holds a raw zero byte.
  if (bytes.find('\0') != std::string_view::npos) {
    return std::unexpected("the file holds a zero byte");
  }
  RepeatedKeyFinder finder;
  json document;
  try {
    // The parser copies its callback, so the callback only refers to the finder.
    document = json::parse(
        bytes,
        [&finder](int depth, json::parse_event_t event, json& parsed) {
          return finder(depth, event, parsed);
        },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (finder.repeated()) return std::unexpected("duplicate field `" + *finder.repeated() + "`");
  return read_app_config(document);
}

LoadedConfig load_config_file(const std::filesystem::path& config_path) {
  auto bytes = read_file(config_path);
  if (!bytes) {
    bool missing = bytes.error() == std::errc::no_such_file_or_directory;
    return LoadedConfig{AppConfig{}, !missing};
  }
  auto parsed = parse_settings(*bytes);
  if (!parsed) return LoadedConfig{AppConfig{}, true};
  return LoadedConfig{std::move(*parsed), false};
}

AppConfig load_config(const std::filesystem::path& config_path) {
  return load_config_file(config_path).config;
}

std::string settings_text(const AppConfig& config) {
  return json_dump_pretty(app_config_json(config));
}

namespace {

// Copies a settings file that could not be used before it is replaced, so a
// typo in a hand edit never silently loses every agent. Overwrites an older copy.
std::expected<void, std::string> back_up_broken_file(const std::filesystem::path& config_path) {
  auto bytes = read_file(config_path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(bytes.error().message());
  }
  return write_private_file(config_path.parent_path() / kSettingsBackupFileName, *bytes);
}

std::expected<void, std::string> write_settings_file(AppState& state) {
  std::lock_guard save_lock(state.save_mutex);
  AppConfig copy;
  {
    std::lock_guard config_lock(state.config_mutex);
    copy = state.config;
  }
  const std::filesystem::path folder = state.config_path.parent_path();
  if (!folder.empty()) {
    if (auto made = create_private_folders(folder); !made) return made;
  }
  std::string text;
  try {
    text = settings_text(copy);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (state.backup_owed) {
    if (auto backed_up = back_up_broken_file(state.config_path); !backed_up) return backed_up;
    state.backup_owed = false;
  }
  return write_private_file(state.config_path, text);
}

}  // namespace

std::expected<void, std::string> save_config(AppState& state, SaveOrigin origin) {
  auto written = write_settings_file(state);
  if (origin == SaveOrigin::elsewhere && state.settings_changed) state.settings_changed();
  return written;
}

}  // namespace tw
