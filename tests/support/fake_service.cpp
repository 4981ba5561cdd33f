/*
 * Runs a cpp-httplib server on a loopback port whose handler records every request. For a POST to
 * a path ending in /api/bus, it reads the JSON "action" and asks the scripts, and then the Model,
 * for the reply. A script can delay the reply, hold it until release(), drop the connection or cut
 * the model's answer in half; one-shot scripts are used up, standing ones are reused. One mutex
 * guards the requests, scripts, counters and Model, and one condition variable wakes both held
 * requests and tests in await_requests. The seeding and inspection methods edit or copy the Model
 * directly under that mutex.
 */
#include "support/fake_service.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

#include "support/fake_service_model.h"
#include "support/loopback.h"

namespace tw::test {
namespace {

constexpr std::string_view kBusSuffix = "/api/bus";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Lowercases ASCII only, 'A' to 'Z' plus 32, and compares other bytes as they are, so
    // "content-type" matches "Content-Type".
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  // Any other address family gives -1, which never matches a real port in shut_connection.
  return -1;
}

// cpp-httplib gives a handler no access to its socket, so a dropped connection
// is made by finding the server side of this connection among the process's
// descriptors (local port = the service's, peer port = the client's) and
// shutting it down: the client then sees the connection close with nothing
// received. The descriptor stays open for httplib to close.
void shut_connection(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips entries such as "." and "..", where strtol consumed nothing or left a non-digit, and
    // skips the directory's own descriptor.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    // Descriptors that are not sockets fail getsockname, and sockets without a peer fail
    // getpeername, so both are skipped.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) != 0)
      continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
      continue;
    // Matching both ports singles out this one connection, and only the first match is shut.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      // shutdown rather than close leaves the descriptor for httplib to close itself.
      shutdown(static_cast<int>(fd), SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

// Headers that httplib adds to a request for its handlers, not sent by the client.
bool is_added_by_server(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string bearer_of(const RecordedRequest& request) {
  auto value = request.header("Authorization");
  if (!value || !value->starts_with("Bearer ")) return {};
  // The scheme match is case-sensitive with one space, and 7 is the length of "Bearer "; a missing
  // header or another scheme gives "".
  return value->substr(7);
}

}  // namespace

// --- RecordedRequest ---------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first matching header in recorded order wins, so a repeated header's later values are
    // not returned.
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

json RecordedRequest::json_body() const {
  // An empty or invalid body gives a null json.
  return json_parse(body).value_or(json());
}

std::string RecordedRequest::action() const {
  return json_str(json_body(), "action");
}

// --- Reply --------------------------------------------------------------------

Reply Reply::json_body(int status, const json& body) {
  Reply reply;
  reply.status = status;
  reply.body = json_dump(body);
  return reply;
}

Reply Reply::error(int status, std::string_view message) {
  // The body is {"error": message}.
  return json_body(status, {{"error", std::string(message)}});
}

Reply Reply::raw(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

Reply Reply::dropped() {
  Reply reply;
  reply.drop = true;
  return reply;
}

Reply Reply::hang() {
  Reply reply;
  // A maximum delay holds the reply until release() or the service stops, and drop then closes the
  // connection with no answer.
  reply.delay = std::chrono::milliseconds::max();
  reply.drop = true;
  return reply;
}

Reply Reply::model_after(std::chrono::milliseconds delay) {
  Reply reply;
  reply.delay = delay;
  // After the delay, the Model produces the answer.
  reply.use_model = true;
  return reply;
}

Reply Reply::cut_model_answer() {
  Reply reply;
  reply.use_model = true;
  // The Model's body is cut to its first half, so 41 bytes become 20, and sent as a complete
  // response of that length.
  reply.cut = true;
  return reply;
}

// --- FakeService ----------------------------------------------------------------

FakeService::FakeService() : model_(std::make_unique<Model>()) {
  server_ = std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake service could not bind 127.0.0.1");
  thread_ = start_server_loop(*server_);
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the lock, and the notify below wakes every held handler so it shuts
    // its connection and returns before the server stops.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::script(std::string_view action, Reply reply) {
  std::lock_guard lock(mutex_);
  // A one-shot script stores the current release generation, so a release() made before the
  // matching request arrives still frees its hold.
  scripts_.emplace_back(std::string(action),
                        Script{std::move(reply), true, std::nullopt, release_generation_});
}

void FakeService::script_always(std::string_view action, Reply reply) {
  std::lock_guard lock(mutex_);
  // Standing scripts are never erased by take_script, and their reply is copied each time it is
  // used.
  scripts_.emplace_back(std::string(action), Script{std::move(reply), false});
}

void FakeService::script_for(std::string_view action, std::string_view conversation, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_.emplace_back(
      std::string(action),
      Script{std::move(reply), true, std::string(conversation), release_generation_});
}

void FakeService::script_always_for(std::string_view action, std::string_view conversation,
                                    Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_.emplace_back(std::string(action),
                        Script{std::move(reply), false, std::string(conversation)});
}

void FakeService::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

void FakeService::release() {
  {
    std::lock_guard lock(mutex_);
    // Each release raises the generation, and every hold started under an older generation ends.
    ++release_generation_;
  }
  changed_.notify_all();
}

std::optional<Reply> FakeService::take_script(const std::string& action, const json& body,
                                              std::uint64_t& generation) {
  // The body's "id" is the conversation compared against script_for's conversation.
  const std::string id = json_str(body, "id");
  auto matches = [&](const std::string& scripted, const Script& script) {
    // A script given under kAnyAction matches every action.
    return (scripted == action || scripted == kAnyAction) &&
           (!script.conversation || *script.conversation == id);
  };
  // One-shot scripts first, in the order they were given; then standing ones.
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    // Takes the first matching one-shot script in the order scripts were given, and erases it once
    // used.
    if (it->second.once && matches(it->first, it->second)) {
      // A test that scripted a hold and released it before the request
      // came (a busy machine can be that slow to send it) meant it let go.
      if (it->second.reply.delay == std::chrono::milliseconds::max())
        generation = it->second.releases_before;
      Reply reply = std::move(it->second.reply);
      scripts_.erase(it);
      return reply;
    }
  }
  for (auto& [scripted, script] : scripts_) {
    // The standing reply is copied, not moved.
    if (!script.once && matches(scripted, script)) return script.reply;
  }
  return std::nullopt;
}

bool FakeService::hold(std::chrono::milliseconds delay, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  // A zero delay never waits; it only reports whether the service is stopping.
  if (delay.count() == 0) return !stopping_;
  auto released = [&] { return stopping_ || release_generation_ != generation; };
  if (delay == std::chrono::milliseconds::max()) {
    changed_.wait(lock, released);
  } else {
    // A finite delay ends at the timeout, a release or the stop, whichever comes first.
    changed_.wait_for(lock, delay, released);
  }
  // Returns false only when stopping; a release or a timeout both give true.
  return !stopping_;
}

void FakeService::handle(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  for (const auto& [name, value] : request.headers) {
    // Headers added by the server are left out, so the recorded headers are the ones the client
    // sent.
    if (!is_added_by_server(name)) recorded.headers.emplace_back(name, value);
  }
  recorded.body = request.body;
  // Only a POST to a path ending in /api/bus is a bus request; any other request is still recorded
  // but gets a 404.
  bool is_bus = request.method == "POST" && std::string_view(request.path).ends_with(kBusSuffix);
  std::string action = is_bus ? recorded.action() : std::string();
  std::string bearer = bearer_of(recorded);
  json body = recorded.json_body();

  std::optional<Reply> reply;
  std::uint64_t generation = 0;
  {
    // A release() from the moment the request is visible to the test on ends its delay.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(recorded));
    // The generation is read in the same locked step that makes the request visible, so any
    // release() the test makes after seeing the request ends its hold.
    generation = release_generation_;
    if (is_bus) reply = take_script(action, body, generation);
  }
  changed_.notify_all();

  // hold runs outside the lock, so other requests and release() can proceed meanwhile.
  if (reply && !hold(reply->delay, generation)) {
    // The service is stopping: leave without answering.
    shut_connection(request.local_port, request.remote_port);
    return;
  }
  if (reply && reply->drop) {
    // A dropped reply leaves the response unset, but the request still counts as answered below.
    shut_connection(request.local_port, request.remote_port);
  } else {
    std::lock_guard lock(mutex_);
    Reply answer;
    if (!is_bus) {
      answer = Reply::error(404, "No encontrado.");
    } else if (reply && !reply->use_model) {
      answer = *reply;
    } else {
      // The Model answers under the same lock that the seeding methods take, using the bearer
      // token of the request.
      answer = model_->answer(action, bearer, body);
      if (reply && reply->cut) answer.body.resize(answer.body.size() / 2);
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    response.set_content(answer.body, answer.content_type.c_str());
  }
  {
    std::lock_guard lock(mutex_);
    // Counting happens after the response is filled in, so await_requests returns only once the
    // reply is ready. Non-bus requests are counted under the empty action.
    ++answered_[action];
    ++answered_total_;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::requests_for(std::string_view action) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& request : requests_) {
    if (request.action() == action) matching.push_back(request);
  }
  return matching;
}

std::size_t FakeService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t FakeService::request_count(std::string_view action) const {
  // Counts received requests by filtering requests_, whereas await_requests counts answered ones.
  return requests_for(action).size();
}

bool FakeService::await_requests(std::string_view action, std::size_t count,
                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    // kAnyAction compares the total of all answered requests.
    if (action == kAnyAction) return answered_total_ >= count;
    auto it = answered_.find(std::string(action));
    return it != answered_.end() && it->second >= count;
  });
}

void FakeService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  // The answered counts are reset too, so an await after clearing counts from zero.
  answered_.clear();
  answered_total_ = 0;
}

std::int64_t FakeService::now() const {
  std::lock_guard lock(mutex_);
  return model_->now;
}

void FakeService::advance(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  // Model time is in whole seconds and changes only through advance and advance_to.
  model_->now += by.count();
}

void FakeService::advance_to(std::int64_t at) {
  std::lock_guard lock(mutex_);
  // Never moves backward: with now at 100, advance_to(50) leaves it at 100.
  model_->now = std::max(model_->now, at);
}

void FakeService::set_owner(FakeHuman owner) {
  std::lock_guard lock(mutex_);
  model_->owner = std::move(owner);
}

void FakeService::add_human(FakeHuman person) {
  std::lock_guard lock(mutex_);
  model_->humans.push_back(std::move(person));
}

std::string FakeService::add_agent(std::string_view alias, std::string_view provider,
                                   std::string_view model) {
  std::lock_guard lock(mutex_);
  return model_->new_agent(alias, provider, model);
}

std::string FakeService::add_device(std::string_view label) {
  std::lock_guard lock(mutex_);
  return model_->new_device(label);
}

void FakeService::add_conversation(const FakeConversationSeed& seed) {
  std::lock_guard lock(mutex_);
  // A non-empty error from create_conversation is thrown as invalid_argument.
  if (auto error = model_->create_conversation(seed)) throw std::invalid_argument(*error);
}

std::uint64_t FakeService::add_message(std::string_view conversation, std::string_view from,
                                       std::string_view text, std::string_view kind) {
  std::lock_guard lock(mutex_);
  FakeConversation* c = model_->find_conversation(conversation);
  if (!c) throw std::invalid_argument("no such conversation: " + std::string(conversation));
  return model_->append_message(*c, from, text, kind, "");
}

void FakeService::keep_last_messages(std::size_t count) {
  std::lock_guard lock(mutex_);
  model_->message_limit = count;
}

void FakeService::set_conversation_state(std::string_view conversation, std::string_view state) {
  std::lock_guard lock(mutex_);
  FakeConversation* c = model_->find_conversation(conversation);
  if (!c) throw std::invalid_argument("no such conversation: " + std::string(conversation));
  c->state = state;
}

void FakeService::set_leader(std::string_view conversation, std::string_view alias) {
  std::lock_guard lock(mutex_);
  FakeConversation* c = model_->find_conversation(conversation);
  if (!c) throw std::invalid_argument("no such conversation: " + std::string(conversation));
  // The leader must already be a member; otherwise this throws.
  if (std::find(c->members.begin(), c->members.end(), alias) == c->members.end())
    throw std::invalid_argument("not a member: " + std::string(alias));
  c->leader = alias;
}

void FakeService::open_round(std::string_view conversation) {
  std::lock_guard lock(mutex_);
  if (!model_->find_conversation(conversation))
    throw std::invalid_argument("no such conversation: " + std::string(conversation));
  // Passes a JSON body holding the conversation id, in the same shape a bus request carries.
  model_->conv_round(json{{"id", conversation}});
}

void FakeService::set_seen(std::string_view alias, std::int64_t secs_ago) {
  std::lock_guard lock(mutex_);
  // With now at 1000, secs_ago 30 sets the seen time to 970.
  model_->set_seen(alias, model_->now - secs_ago);
}

void FakeService::set_activity(std::string_view alias, std::string_view state,
                               std::string_view conversation, std::int64_t secs_ago,
                               std::string_view note) {
  std::lock_guard lock(mutex_);
  FakeAgent* agent = model_->find_agent(alias);
  if (!agent) throw std::invalid_argument("no such agent: " + std::string(alias));
  agent->activity = state;
  agent->activity_conversation = conversation;
  // The timestamp is counted back from Model time, in the same way as set_seen.
  agent->activity_at = model_->now - secs_ago;
  agent->activity_note = note;
}

void FakeService::add_event(std::string_view conversation, std::string_view actor,
                            std::string_view type, std::string_view detail, std::int64_t secs_ago) {
  std::lock_guard lock(mutex_);
  model_->record_event(conversation, actor, type, detail, model_->now - secs_ago);
}

void FakeService::record_decision(std::string_view conversation, std::string_view by,
                                  std::string_view text) {
  std::lock_guard lock(mutex_);
  FakeConversation* c = model_->find_conversation(conversation);
  if (!c) throw std::invalid_argument("no such conversation: " + std::string(conversation));
  model_->decide(*c, by, text);
}

void FakeService::set_link_path(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  model_->link_path = std::move(path);
}

std::string FakeService::last_poll_token() const {
  std::lock_guard lock(mutex_);
  return model_->links.empty() ? std::string() : model_->links.back().poll_token;
}

std::string FakeService::approve_link(std::string_view poll_token) {
  std::lock_guard lock(mutex_);
  FakeLink* link = model_->find_link(poll_token);
  if (!link) throw std::invalid_argument("no such link");
  link->device_token = model_->new_device(link->label);
  // The device just created by new_device is read from the back of devices.
  link->device_id = model_->devices.back().device_id;
  link->state = FakeLinkState::approved;
  return link->device_token;
}

void FakeService::deny_link(std::string_view poll_token) {
  std::lock_guard lock(mutex_);
  // An unknown token is ignored here, unlike in approve_link, which throws.
  if (FakeLink* link = model_->find_link(poll_token)) link->state = FakeLinkState::denied;
}

void FakeService::expire_link(std::string_view poll_token) {
  std::lock_guard lock(mutex_);
  if (FakeLink* link = model_->find_link(poll_token)) link->state = FakeLinkState::expired;
}

std::optional<FakeConversation> FakeService::conversation(std::string_view id) const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so the caller can read it without holding the lock.
  if (FakeConversation* c = model_->find_conversation(id)) return *c;
  return std::nullopt;
}

std::optional<FakeAgent> FakeService::agent(std::string_view alias) const {
  std::lock_guard lock(mutex_);
  if (FakeAgent* a = model_->find_agent(alias)) return *a;
  return std::nullopt;
}

std::optional<FakeLink> FakeService::link(std::string_view poll_token) const {
  std::lock_guard lock(mutex_);
  if (FakeLink* l = model_->find_link(poll_token)) return *l;
  return std::nullopt;
}

std::vector<FakeDevice> FakeService::devices() const {
  std::lock_guard lock(mutex_);
  return model_->devices;
}

std::vector<KeyedPost> FakeService::keyed_posts(std::size_t skip) const {
  std::lock_guard lock(mutex_);
  const auto& all = model_->keyed_posts;
  // A skip at or past the end gives an empty vector; with 5 posts, skip 3 gives the last 2.
  if (skip >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(skip), all.end()};
}

std::vector<FakeService::Wake> FakeService::wakes() const {
  std::lock_guard lock(mutex_);
  return model_->wakes;
}

}  // namespace tw::test
