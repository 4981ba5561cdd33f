/*
 * Checks allowed_account_call against a fake bus service. Each test builds an AppState on a
 * scratch settings file and an in-memory credential store, may link this PC, scripts replies per
 * action, then inspects both the returned value and the requests the service recorded. Together
 * the tests pin the order the call keeps: the allow-list first, then the link, then the service's
 * answer, passed on unchanged or mapped to one of the Spanish sentences.
 */
#include "api/account_call.h"

#include <set>

#include <gtest/gtest.h>

#include "config/credentials.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"

namespace tw {
namespace {

using test::FakeService;
using test::Reply;

// The error expected whenever the PC has no usable link: no account, an account for another
// server, or no stored token.
constexpr const char* kNotLinked = "Vincula esta PC con tu cuenta primero.";
constexpr const char* kRelink =
    "Esta PC ya no está vinculada (la desvincularon desde la web). Vuelve a vincularla.";

class AccountCallTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so scratch_, store_ and service_ already exist when
  // state_ takes the settings path and the store; config.server is then pointed at the fake
  // service so every call reaches it.
  AccountCallTest() : state_(scratch_ / "tamberlowick.json", AppConfig{}, store_) {
    state_.config.server = service_.base_url();
  }
  // Linking needs a token the service knows, that token in the credential store, and an account
  // whose server equals config.server; UnlinkedOrLinkedElsewhereSendsNothing breaks the last two
  // one at a time.
  void link_here() {
    token_ = service_.add_device();
    ASSERT_TRUE(store_device_token(store_, token_).has_value());
    state_.config.account =
        Account{.alias = "ana", .deviceId = "dev-1", .server = service_.base_url()};
  }

  test::ScratchFolder scratch_;
  test::MemoryCredentialStore store_;
  FakeService service_;
  AppState state_;
  std::string token_;
};

// Every refused name is tried unlinked and then linked, showing the allow-list is checked before
// the link; case changes, a trailing space and the empty string fail because the comparison is
// byte for byte.
TEST_F(AccountCallTest, ActionsOffTheListAreRefusedBeforeAnythingIsSent) {
  for (bool linked : {false, true}) {
    if (linked) link_here();
    for (const char* action :
         {"Map", "MAP", "map ", "device-revoke", "device-start", "device-poll", "agent-create",
          "agent-key-new", "join", "ping", "activity", "session", ""}) {
      auto answer = allowed_account_call(state_, action, nullptr);
      ASSERT_FALSE(answer.has_value()) << action;
      EXPECT_EQ(answer.error(), "Acción no disponible en la app.") << action;
    }
  }
  // Zero requests over both rounds shows each refusal happens before the client is even built.
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(AccountCallTest, EveryListedActionIsSentWithTheDeviceToken) {
  link_here();
  service_.script_always(test::kAnyAction, Reply::json_body(200, {{"ok", true}}));
  for (auto action : account_actions) {
    service_.clear_requests();
    auto answer = allowed_account_call(state_, action, {{"id", "c1"}});
    ASSERT_TRUE(answer.has_value()) << action << ": " << answer.error();
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Keys come out in byte order, so "action" < "alias" < "id"; the alias is the stored
    // account's, not a payload member.
    EXPECT_EQ(requests[0].body,
              R"({"action":")" + std::string(action) + R"(","alias":"ana","id":"c1"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token_);
  }
}

TEST_F(AccountCallTest, UnlinkedOrLinkedElsewhereSendsNothing) {
  EXPECT_EQ(allowed_account_call(state_, "map", nullptr).error(), kNotLinked);

  link_here();
  // An account made against another server counts as no link even though its token is still
  // stored.
  state_.config.account->server = "https://otro.example.com";
  EXPECT_EQ(allowed_account_call(state_, "map", nullptr).error(), kNotLinked);

  state_.config.account->server = state_.config.server;
  // The server matches again, but with the token deleted the state is still unlinked.
  delete_secret(store_, kAccountUser);
  EXPECT_EQ(allowed_account_call(state_, "map", nullptr).error(), kNotLinked);
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(AccountCallTest, AnswersComeBackUnchanged) {
  link_here();
  service_.add_agent("dev-1", "claude", "haiku");
  auto answer = allowed_account_call(state_, "my-agents", nullptr);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(
      (*answer)["agents"][1],
      json({{"alias", "dev-1"}, {"kind", "agent"}, {"model", "haiku"}, {"provider", "claude"}}));
  // A null payload is not an object, so the body carries only action and alias.
  EXPECT_EQ(service_.requests()[0].body, R"({"action":"my-agents","alias":"ana"})");
}

TEST_F(AccountCallTest, Failures) {
  link_here();
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  } cases[] = {
      {"401 means the link was revoked on the web", Reply::error(401, "Token revocado."), kRelink},
      {"401 without a text", Reply::raw(401, ""), kRelink},
      {"another error gives its message alone", Reply::error(404, "No existe esa conversación."),
       "No existe esa conversación."},
      {"an error without a text", Reply::raw(500, "<html></html>", "text/html"),
       "Respuesta inesperada del servidor."},
      // Passed on as null, the board would take it for a conversation without
      // messages, or a map without conversations.
      {"answered, but not JSON", Reply::raw(200, "<html>Un momento…</html>", "text/html"),
       "Respuesta inesperada del servidor."},
      {"answered, but cut short", Reply::raw(200, R"({"conversation": {"id")", "application/json"),
       "Respuesta inesperada del servidor."},
      {"no answer", Reply::dropped(), "No se pudo contactar el servidor."},
  };
  // conv-read is one of the actions whose answer is read, so every case here fails, the empty and
  // unreadable 2xx answers included.
  for (const auto& c : cases) {
    service_.script("conv-read", c.reply);
    auto answer = allowed_account_call(state_, "conv-read", {{"id", "c1"}});
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  // The stored link is left as it is, even after a 401.
  EXPECT_TRUE(state_.config.account.has_value());
  // A 401 only changes the message: the account and the stored token stay as they were.
  EXPECT_EQ(store_.stored(kAccountUser), token_);
}

// An empty answer (an empty 200, a 204) is the service's null: done for the
// actions whose answer nobody reads, which pass it on, and a failure for
// those whose answer is read. A page that is not JSON fails every action.
TEST_F(AccountCallTest, AnEmptyAnswerIsNullWhereNothingIsReadAndAPageAlwaysFails) {
  link_here();
  // This set has to match the answer_read flags that allowed_account_call looks up; an action
  // added to the list or reflagged must be placed here too.
  const std::set<std::string_view> read = {"map",       "conv-list",   "conv-read",
                                           "conv-post", "conv-decide", "my-agents"};
  const std::pair<const char*, Reply> empty[] = {{"empty 200", Reply::raw(200, "")},
                                                 {"204", Reply::raw(204, "")}};
  for (auto action : account_actions) {
    SCOPED_TRACE(action);
    for (const auto& [name, reply] : empty) {
      service_.script(action, reply);
      auto answer = allowed_account_call(state_, action, {{"id", "c1"}});
      if (read.contains(action)) {
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error(), "Respuesta inesperada del servidor.") << name;
      } else {
        ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error();
        EXPECT_TRUE(answer->is_null()) << name;
      }
    }
    // A 200 HTML page is refused by the client itself, before answer_read is consulted, so it
    // fails for every action alike.
    service_.script(action, Reply::raw(200, "<html>Portal</html>", "text/html"));
    auto answer = allowed_account_call(state_, action, {{"id", "c1"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Respuesta inesperada del servidor.");
  }
}

TEST_F(AccountCallTest, TimeOutGivesItsMessageAlone) {
  link_here();
  service_.script("map", Reply::hang());
  ApiClientOptions options;
  // A short limit keeps the test quick; the client's time-out sentence comes through untouched
  // because only a 401 is rewritten.
  options.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(allowed_account_call(state_, "map", nullptr, options).error(),
            "El servidor tardó demasiado en responder.");
  service_.release();
}

}  // namespace
}  // namespace tw
