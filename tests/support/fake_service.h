// A scriptable stand-in for the orchestration service, listening on
// 127.0.0.1 at a port the system chooses.
//
// Every request is recorded (method, path, headers, raw body). A bus request
// (POST to any path ending in "/api/bus") is answered by the first script that
// matches its action, else by a small stateful model of the service: device
// links and tokens, the account and its members (people and agents with their
// keys), conversations with participants and messages, idempotent posts,
// decisions, wake marks and the account map. The model has its own clock in
// whole seconds that only the test moves, so ages ("idleSecs", "seenSecs",
// "wakeSecs", ...) never depend on real time.
//
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tw::test {

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes as received

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; null when it is not JSON.
  json json_body() const;
  // The body's "action" text, empty when there is none.
  std::string action() const;
};

// A scripted answer.
struct Reply {
  int status = 200;
  std::string body;  // sent as is
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering; milliseconds::max() waits until
  // release() or until the service stops (a stopping service answers nothing).
  std::chrono::milliseconds delay{0};
  // Closes the connection without sending a byte (after the delay).
  bool drop = false;
  // Lets the model answer after the delay instead of status and body.
  bool use_model = false;
  // Sends only the first half of the model's answer: the action was done, but
  // its answer cannot be read.
  bool cut = false;

  static Reply json_body(int status, const json& body);
  // {"error": message}
  static Reply error(int status, std::string_view message);
  static Reply raw(int status, std::string body, std::string content_type = "text/plain");
  static Reply dropped();
  // Holds the request until release(), then drops the connection: for a
  // client's time-out.
  static Reply hang();
  // The model's own answer, given only after `delay` (max(): after release()).
  static Reply model_after(std::chrono::milliseconds delay);
  // The model acts, and its answer arrives cut in half (not JSON).
  static Reply cut_model_answer();
};

// Every action.
inline constexpr std::string_view kAnyAction = "*";

struct FakeHuman {
  std::string alias;
  std::string name;
  std::string email;
  std::string role = "owner";
};

struct FakeConversationSeed {
  std::string id;
  std::string title;
  std::string kind = "group";        // "group" or "debate"
  std::string created_by;            // a person; empty: the account's owner
  std::vector<std::string> members;  // besides the creator
  std::string leader;                // an agent among the members, or empty
  std::int64_t max_turns = 0;
  std::int64_t round = 1;  // the round the conversation is in
};

// Snapshots returned by the inspection methods.
struct FakeMessage {
  std::uint64_t seq = 0;
  std::string from;
  std::string kind;
  std::string text;
  std::int64_t round = 0;
  std::int64_t at = 0;  // model seconds
  std::string key;      // idempotency key of a post, empty otherwise
};

struct FakeConversation {
  std::string id;
  std::string title;
  std::string kind;
  std::string state = "open";
  std::int64_t round = 1;
  std::int64_t max_turns = 0;
  std::int64_t turn_count = 0;
  std::string leader;
  std::string created_by;
  std::string decision;
  std::string decided_by;
  std::int64_t decided_at = 0;
  std::int64_t created_at = 0;
  std::vector<std::string> members;  // creator first, in order of joining
  std::vector<FakeMessage> messages;
};

struct FakeAgent {
  std::string alias;
  std::string provider;
  std::string model;
  std::vector<std::string> keys;     // valid keys, oldest first
  std::optional<std::int64_t> seen;  // model seconds of the last sign of life
  std::string activity;
  std::string activity_note;
  std::string activity_conversation;
  std::int64_t activity_at = 0;
  std::vector<std::string> listening;
  std::string wake_at;  // empty while never asked to wake
  std::string wake_by;
  std::int64_t wake_time = 0;
};

enum class FakeLinkState { pending, approved, denied, expired };

struct FakeLink {
  std::string poll_token;
  std::string code;
  std::string label;
  FakeLinkState state = FakeLinkState::pending;
  std::string device_token;  // set on approval
  std::string device_id;
};

// A post the service took with an idempotency key.
struct KeyedPost {
  std::string conversation;
  std::string from;
  std::string key;
  std::uint64_t seq = 0;
};

struct FakeDevice {
  std::string device_id;
  std::string label;
  std::string token;
  bool revoked = false;
};

class FakeService {
 public:
  // Starts listening on 127.0.0.1 at a free port. The account's owner is the
  // person "ana" until set_owner changes it.
  FakeService();
  // Releases every held answer and stops.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}", the server setting that reaches this service.
  std::string base_url() const;

  // --- Scripts ---------------------------------------------------------------
  // Answers the next request of `action` (or of any action with kAnyAction)
  // once; queued scripts of one action are used in order.
  void script(std::string_view action, Reply reply);
  // Answers every request of `action` until cleared; one-shot scripts come first.
  void script_always(std::string_view action, Reply reply);
  // As script and script_always, for the requests of `action` whose "id" is
  // `conversation` only.
  void script_for(std::string_view action, std::string_view conversation, Reply reply);
  void script_always_for(std::string_view action, std::string_view conversation, Reply reply);
  void clear_scripts();
  // Ends the delay of every request received so far (hanging answers
  // included), and the hold of every one-shot script given so far, whose
  // request may still be on its way.
  void release();

  // --- Recorded requests -----------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view action) const;
  std::size_t request_count() const;
  std::size_t request_count(std::string_view action) const;
  // Blocks until at least `count` requests of `action` (kAnyAction: of any
  // kind) have been answered, or a real `limit` passed; returns whether they were.
  bool await_requests(std::string_view action, std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  void clear_requests();

  // --- Model clock -----------------------------------------------------------
  std::int64_t now() const;
  void advance(std::chrono::seconds by);
  // Moves the clock forward to `at` (seconds since the Unix epoch); a clock
  // already past it stays where it is. A page that reads the model's stamps
  // against its own clock needs the model's time brought up to that clock.
  void advance_to(std::int64_t at);

  // --- Seeding -----------------------------------------------------------------
  void set_owner(FakeHuman owner);
  void add_human(FakeHuman person);
  // Registers an agent on the account; returns its key ("tmk_" + 40 characters).
  std::string add_agent(std::string_view alias, std::string_view provider = "echo",
                        std::string_view model = "");
  // An already linked device; returns its token ("tmd_...").
  std::string add_device(std::string_view label = "PC de prueba");
  void add_conversation(const FakeConversationSeed& seed);
  // Appends a message as `from` would post it (turn counting included);
  // returns its seq.
  std::uint64_t add_message(std::string_view conversation, std::string_view from,
                            std::string_view text, std::string_view kind = "message");
  // Keeps every conversation at its newest `count` messages (0: all of them):
  // each message past that drops the oldest, so a long run's conversations
  // stop growing. Seqs keep counting up.
  void keep_last_messages(std::size_t count);
  // Sets the conversation's "state" ("open", or "closed" as after a decision).
  void set_conversation_state(std::string_view conversation, std::string_view state);
  // Makes `alias`, an agent among the members, the conversation's leader.
  void set_leader(std::string_view conversation, std::string_view alias);
  // Opens the conversation's next round, as its owner would.
  void open_round(std::string_view conversation);
  // When the member was last seen, `secs_ago` seconds before now.
  void set_seen(std::string_view alias, std::int64_t secs_ago);
  void set_activity(std::string_view alias, std::string_view state,
                    std::string_view conversation = "", std::int64_t secs_ago = 0,
                    std::string_view note = "");
  // An account event of any type `secs_ago` seconds before now, listed in
  // time order among the others; an empty conversation makes it account-wide.
  void add_event(std::string_view conversation, std::string_view actor, std::string_view type,
                 std::string_view detail, std::int64_t secs_ago = 0);
  // Records the decision of the conversation's round as `by` would.
  void record_decision(std::string_view conversation, std::string_view by, std::string_view text);
  // The "path" member of "device-start" answers; none by default.
  void set_link_path(std::optional<std::string> path);

  // --- Device links (the user's side in the browser) ---------------------------
  // The newest poll token handed out, empty when none.
  std::string last_poll_token() const;
  // Approves a pending link and returns the device token it will carry.
  std::string approve_link(std::string_view poll_token);
  void deny_link(std::string_view poll_token);
  // Makes the next polls of that token answer 410.
  void expire_link(std::string_view poll_token);

  // --- Inspection --------------------------------------------------------------
  std::optional<FakeConversation> conversation(std::string_view id) const;
  std::optional<FakeAgent> agent(std::string_view alias) const;
  std::optional<FakeLink> link(std::string_view poll_token) const;
  std::vector<FakeDevice> devices() const;
  // The posts taken with an idempotency key, oldest first, after the first
  // `skip` of them. Unlike a conversation's messages they are never dropped,
  // so an answer that landed late is found after its conversation let it go.
  std::vector<KeyedPost> keyed_posts(std::size_t skip = 0) const;
  // Every "conv-wake" accepted, as {conversation, member, by}.
  struct Wake {
    std::string conversation;
    std::string member;
    std::string by;
  };
  std::vector<Wake> wakes() const;

 private:
  struct Script {
    Reply reply;
    bool once = true;
    std::optional<std::string> conversation;  // nothing: every request of the action
    // The releases given before it was scripted: a one-shot hold (a delay
    // of max()) is let go by any release after that, also one that comes
    // before its request.
    std::uint64_t releases_before = 0;
  };
  struct Model;

  void handle(const httplib::Request& request, httplib::Response& response);
  // The script for the request, and the releases its hold counts from (for
  // a standing script, those given before the request came).
  std::optional<Reply> take_script(const std::string& action, const json& body,
                                   std::uint64_t& generation);
  // Waits `delay`, or until a release() after `generation` or the stop; false
  // when the service is stopping.
  bool hold(std::chrono::milliseconds delay, std::uint64_t generation);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t release_generation_ = 0;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::size_t> answered_;  // action -> answered count
  std::size_t answered_total_ = 0;
  std::vector<std::pair<std::string, Script>> scripts_;
  std::unique_ptr<Model> model_;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tw::test
