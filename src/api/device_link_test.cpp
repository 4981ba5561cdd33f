/*
 * Drives the device-link flow against a FakeService: link_start asks for a poll token and opens
 * the approval page, link_poll asks about that token and on approval stores the device token and
 * account, account_client builds an authenticated client, and unlink revokes and forgets. Every
 * test shares one AppState whose settings file lives in a scratch folder and whose secrets go to
 * an in-memory credential store. The pending poll token sits in AppState behind
 * pending_link_mutex, so tests read and set it through the fixture helpers. Each case checks what
 * was sent, stored, saved and left pending.
 */
#include "api/device_link.h"

#include <thread>

#include <gtest/gtest.h>

#include "config/computer_label.h"
#include "config/credentials.h"
#include "config/settings_file.h"
#include "support/fake_service.h"
#include "support/linked_computer.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"

namespace tw {
namespace {

using test::FakeService;
using test::Reply;

// Stands in for the desktop host's browser opener and keeps every address.
class RecordingOpener final : public UrlOpener {
 public:
  // Records every address under the lock and returns the succeed flag, so a test can make the
  // browser appear to fail while still seeing what was asked.
  bool open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return succeed;
  }
  // Returns a copy taken under the lock, so a test can read it while a poller thread may still be
  // running.
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  bool succeed = true;

 private:
  // Mutable so the const opened() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class DeviceLinkTest : public ::testing::Test {
 protected:
  // The members are declared scratch_, store_, service_ before state_, so they already exist when
  // state_ is built from them; placing state_ above them would build it from unconstructed
  // members.
  DeviceLinkTest() : state_(scratch_ / "tamberlowick.json", config_for(service_), store_) {}

  // Only the server is set, to the fake service's address, so each test starts with no account.
  static AppConfig config_for(const FakeService& service) {
    AppConfig config;
    config.server = service.base_url();
    return config;
  }
  // Both helpers take pending_link_mutex, the same lock AppState exposes for pending_link, so
  // their reads and writes stay consistent with a link_poll running on another thread.
  std::optional<std::string> pending() {
    std::lock_guard lock(state_.pending_link_mutex);
    return state_.pending_link;
  }
  void set_pending(std::string token) {
    std::lock_guard lock(state_.pending_link_mutex);
    state_.pending_link = std::move(token);
  }
  // A linked computer: an account for the configured server and its device token.
  std::string link_here() { return link_computer(service_, state_, store_); }
  // A 300 ms limit lets a reply that never comes end the call quickly instead of waiting for the
  // default timeout.
  ApiClientOptions short_limit() {
    ApiClientOptions options;
    options.timeout = std::chrono::milliseconds(300);
    return options;
  }

  test::ScratchFolder scratch_;
  test::MemoryCredentialStore store_;
  FakeService service_;
  AppState state_;
  RecordingOpener opener_;
};

// --- account_client --------------------------------------------------------------

TEST_F(DeviceLinkTest, AccountClientNeedsAnAccountOfThisServerAndItsToken) {
  // One message covers three cases below: no account at all, an account of another server, and an
  // account whose stored token is gone.
  const std::string not_linked = "Vincula esta PC con tu cuenta primero.";
  EXPECT_EQ(account_client(state_).error(), not_linked);

  std::string token = link_here();
  auto client = account_client(state_);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->alias(), "ana");
  EXPECT_TRUE(client->call("map", nullptr).has_value());
  // The device token returned by link_here must travel as a Bearer header on account calls.
  EXPECT_EQ(service_.requests().back().header("Authorization"), "Bearer " + token);

  // The account is matched against the configured server, so an account of another server counts
  // as not linked.
  state_.config.account->server = "https://otro.example.com";
  EXPECT_EQ(account_client(state_).error(), not_linked);

  state_.config.account->server = state_.config.server;
  // Server matches again, but with the secret deleted the account alone is not enough.
  delete_secret(store_, kAccountUser);
  EXPECT_EQ(account_client(state_).error(), not_linked);
}

TEST_F(DeviceLinkTest, AnAccountForABadServerGivesTheUrlMessage) {
  link_here();
  // Both addresses are changed together, so the server check is what fails; its URL message is
  // reported instead of the not-linked one.
  state_.config.server = "ftp://localhost";
  state_.config.account->server = "ftp://localhost";
  EXPECT_EQ(account_client(state_).error(),
            "El servidor debe usar https:// (http:// solo en localhost).");
}

// --- link_start -------------------------------------------------------------------

TEST_F(DeviceLinkTest, StartOpensTheApprovalPageOfThisServerOnly) {
  // Only a path that begins with a single slash is kept; a user-info prefix, a full or
  // scheme-relative address, an empty or relative text, or a non-text all fall back to /vincular.
  struct Case {
    const char* name;
    json path;  // null: no member
    const char* expected_path;
  } cases[] = {
      {"no path", nullptr, "/vincular"},
      {"a path", "/vincular?codigo=AB12", "/vincular?codigo=AB12"},
      {"the root", "/", "/"},
      {"a user-info trick", "@evil.example/x", "/vincular"},
      {"another origin", "https://other.example/", "/vincular"},
      {"a scheme-relative address", "//other.example", "/vincular"},
      {"an empty text", "", "/vincular"},
      {"a relative path", "vincular", "/vincular"},
      {"not a text", 7, "/vincular"},
  };
  for (const auto& c : cases) {
    // Each case gets its own poll token, so pending() proves that this round's start, not an
    // earlier one, stored it.
    json answer = {
        {"pollToken", std::string("poll-") + c.name}, {"code", "AB12"}, {"expiresIn", 600}};
    if (!c.path.is_null()) answer["path"] = c.path;
    service_.script("device-start", Reply::json_body(200, answer));
    // A fresh opener per case keeps opened() down to this case's single address.
    RecordingOpener opener;

    auto started = link_start(opener, state_);
    ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error();
    // The expected page is the service base URL followed by the kept path, e.g. base +
    // "/vincular?codigo=AB12" for the second case.
    std::string url = service_.base_url() + c.expected_path;
    // The caller gets exactly code, expiresIn and url; the poll token stays inside AppState.
    EXPECT_EQ(*started, json({{"code", "AB12"}, {"expiresIn", 600}, {"url", url}})) << c.name;
    EXPECT_EQ(opener.opened(), std::vector<std::string>{url}) << c.name;
    EXPECT_EQ(pending(), std::string("poll-") + c.name);
  }
}

TEST_F(DeviceLinkTest, StartSendsTheComputerLabelAnonymously) {
  ASSERT_TRUE(link_start(opener_, state_).has_value());
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // With nothing linked the alias is empty; the label comes from computer_label() on this machine.
  EXPECT_EQ(requests[0].json_body(),
            json({{"action", "device-start"}, {"alias", ""}, {"label", computer_label()}}));
  // Only the first six characters are compared, and value_or("") turns a missing header into a
  // failed comparison rather than an exception.
  EXPECT_EQ(requests[0].header("Authorization").value_or("").substr(0, 6), "Bearer");
  // Without a script the service's own model answers, and the poll token it handed out becomes the
  // pending link.
  EXPECT_EQ(pending(), service_.last_poll_token());
}

TEST_F(DeviceLinkTest, StartPassesCodeAndExpiryOnAsGivenAndNullWhenMissing) {
  // The code is an object and expiresIn is missing: both are passed through, the missing one as
  // null.
  service_.script("device-start", Reply::json_body(200, {{"pollToken", ""}, {"code", {{"a", 1}}}}));
  auto started = link_start(opener_, state_);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["code"], json({{"a", 1}}));
  EXPECT_TRUE((*started)["expiresIn"].is_null());
  // The serialized answer keeps the keys in code, expiresIn, url order and writes the missing
  // expiry as null.
  EXPECT_EQ(json_dump(*started),
            R"({"code":{"a":1},"expiresIn":null,"url":")" + service_.base_url() + R"(/vincular"})");
  EXPECT_EQ(pending(), "");  // an empty poll token is still a token
}

TEST_F(DeviceLinkTest, StartFailures) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  } cases[] = {
      {"no poll token", Reply::json_body(200, {{"code", "AB12"}}),
       "Respuesta inesperada del servidor."},
      {"a poll token that is not a text", Reply::json_body(200, {{"pollToken", 5}}),
       "Respuesta inesperada del servidor."},
      {"an empty answer", Reply::raw(200, ""), "Respuesta inesperada del servidor."},
      {"a page that is not JSON", Reply::raw(200, "<html>Portal</html>", "text/html"),
       "Respuesta inesperada del servidor. (HTTP 200)"},
      {"a service error", Reply::error(503, "En mantenimiento."), "En mantenimiento. (HTTP 503)"},
      {"no answer", Reply::dropped(), "No se pudo contactar el servidor."},
  };
  // Set once before the loop; every failure must leave this earlier token in place.
  set_pending("anterior");
  // The HTTP status is appended only when a body came back that is not JSON or is a service error;
  // a bad or empty JSON answer gets the bare message.
  for (const auto& c : cases) {
    service_.script("device-start", c.reply);
    auto started = link_start(opener_, state_);
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    EXPECT_EQ(pending(), "anterior") << c.name;
  }
  // No failed start may open the browser.
  EXPECT_TRUE(opener_.opened().empty());
}

// A server without a scheme, or plain http off localhost, is refused before any request is sent.
TEST_F(DeviceLinkTest, StartWithAnUnusableServerSendsNothing) {
  state_.config.server = "orquestador.example.com";
  EXPECT_EQ(link_start(opener_, state_).error(), "La URL del servidor no es válida.");
  state_.config.server = "http://orquestador.example.com";
  EXPECT_EQ(link_start(opener_, state_).error(),
            "El servidor debe usar https:// (http:// solo en localhost).");
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_TRUE(opener_.opened().empty());
}

// The error text, or a note that the operation succeeded.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  // Returns a marker text on success so a comparison fails readably; calling error() on an
  // expected that holds a value is undefined behaviour.
  return result ? std::string("(sin error)") : result.error();
}

TEST_F(DeviceLinkTest, AServerWithAQueryFragmentOrCredentialsSendsNothingAndChangesNothing) {
  // Each would reach the fake service if it were used: nothing may arrive.
  const std::string base = service_.base_url();
  // Every address keeps the service's host and port, so any request made with it would be counted
  // below.
  const std::string servers[] = {
      base + "/ruta?x=1#y",
      base + "/?",
      base + "/#",
      "http://ana:secreto@" + base.substr(std::string("http://").size()),
  };
  // Linking first gives an account, so account_client gets past the not-linked check and reaches
  // the URL check.
  link_here();
  for (const std::string& server : servers) {
    SCOPED_TRACE(server);
    state_.config.server = server;
    // The account server is kept equal to the configured one so the address itself is the only
    // problem.
    state_.config.account->server = server;
    set_pending("poll-1");
    // Cleared each round so the request count covers only this address.
    service_.clear_requests();

    EXPECT_EQ(error_of(link_start(opener_, state_)), "La URL del servidor no es válida.");
    EXPECT_EQ(error_of(link_poll(state_)), "La URL del servidor no es válida.");
    EXPECT_EQ(error_of(account_client(state_)), "La URL del servidor no es válida.");
    EXPECT_EQ(service_.request_count(), 0u);
    EXPECT_TRUE(opener_.opened().empty());
    EXPECT_EQ(pending(), "poll-1");
    // The stored account server is not rewritten or normalized by any of the three calls.
    EXPECT_EQ(state_.config.account->server, server);
  }
}

TEST_F(DeviceLinkTest, ABrowserThatDoesNotOpenChangesNothing) {
  // A browser that cannot open is not an error: the start still succeeds and keeps its poll token.
  opener_.succeed = false;
  auto started = link_start(opener_, state_);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(opener_.opened().size(), 1u);
  EXPECT_EQ(pending(), service_.last_poll_token());
}

TEST_F(DeviceLinkTest, OnlyAWebAddressReachesTheBrowser) {
  // The client trims the stored server, but the page address is joined to the
  // text as stored; with a space in front it is no address at all.
  state_.config.server = " " + service_.base_url();
  auto started = link_start(opener_, state_);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["url"], " " + service_.base_url() + "/vincular");
  EXPECT_TRUE(opener_.opened().empty());
}

// --- link_poll --------------------------------------------------------------------

TEST_F(DeviceLinkTest, PollWithoutALinkSendsNothing) {
  // Without a pending token link_poll refuses before contacting the service.
  EXPECT_EQ(link_poll(state_).error(), "No hay una vinculación en curso.");
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(DeviceLinkTest, PollAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    // Only lowercase "denied" and an approval change the link; any other status, a missing or
    // non-text one, or an empty 204 body reads as pending.
    std::optional<json> answer;  // nothing: an error
    const char* error;
    bool keeps_the_link;
  } cases[] = {
      {"pending", Reply::json_body(200, {{"status", "pending"}}), json{{"status", "pending"}}, "",
       true},
      {"another status", Reply::json_body(200, {{"status", "waiting"}}),
       json{{"status", "pending"}}, "", true},
      {"other letter case", Reply::json_body(200, {{"status", "Approved"}}),
       json{{"status", "pending"}}, "", true},
      {"no status", Reply::json_body(200, json::object()), json{{"status", "pending"}}, "", true},
      {"a status that is not a text", Reply::json_body(200, {{"status", 1}}),
       json{{"status", "pending"}}, "", true},
      {"empty", Reply::raw(204, ""), json{{"status", "pending"}}, "", true},
      {"not JSON", Reply::raw(200, "ok"), std::nullopt,
       "Respuesta inesperada del servidor. (HTTP 200)", true},
      {"denied", Reply::json_body(200, {{"status", "denied"}}), json{{"status", "denied"}}, "",
       false},
      {"gone", Reply::error(410, "La vinculación caducó."), std::nullopt,
       "La vinculación caducó. (HTTP 410)", false},
      {"gone without a text", Reply::raw(410, ""), std::nullopt,
       "Respuesta inesperada del servidor. (HTTP 410)", false},
      {"a service error", Reply::error(500, "Fallo."), std::nullopt, "Fallo. (HTTP 500)", true},
      {"refused", Reply::error(429, "Más despacio."), std::nullopt, "Más despacio. (HTTP 429)",
       true},
      {"no answer", Reply::dropped(), std::nullopt, "No se pudo contactar el servidor.", true},
  };
  for (const auto& c : cases) {
    // Reset every round because the denied and 410 cases clear it.
    set_pending("poll-1");
    service_.clear_requests();
    service_.script("device-poll", c.reply);
    auto polled = link_poll(state_);
    if (c.answer) {
      ASSERT_TRUE(polled.has_value()) << c.name << ": " << polled.error();
      EXPECT_EQ(*polled, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(polled.has_value()) << c.name;
      EXPECT_EQ(polled.error(), c.error) << c.name;
    }
    // Only a denial and a 410 end the link; server errors, throttling, a dropped connection and a
    // non-JSON body keep it for another try.
    EXPECT_EQ(pending().has_value(), c.keeps_the_link) << c.name;
    ASSERT_EQ(service_.request_count(), 1u);
    // The poll body is compared as exact text: action, an empty alias and the pending token.
    EXPECT_EQ(service_.requests()[0].body,
              R"({"action":"device-poll","alias":"","pollToken":"poll-1"})");
    // None of these answers is an approval, so no account may appear.
    EXPECT_FALSE(state_.config.account.has_value()) << c.name;
  }
  // After a denial or an expiry the next poll has nothing to ask about.
  set_pending("poll-1");
  service_.script("device-poll", Reply::json_body(200, {{"status", "denied"}}));
  ASSERT_TRUE(link_poll(state_).has_value());
  // The denial cleared the token, so the second poll has nothing to ask about.
  EXPECT_EQ(link_poll(state_).error(), "No hay una vinculación en curso.");
}

TEST_F(DeviceLinkTest, ApprovalStoresTheTokenAndTheAccountAndSaves) {
  ASSERT_TRUE(link_start(opener_, state_).has_value());
  EXPECT_EQ(*link_poll(state_), json({{"status", "pending"}}));
  // approve_link makes the next poll of this token answer approved and returns the device token it
  // will hand out.
  std::string token = service_.approve_link(service_.last_poll_token());

  EXPECT_EQ(*link_poll(state_), json({{"status", "approved"}}));
  EXPECT_FALSE(pending().has_value());
  EXPECT_EQ(store_.stored(kAccountUser), token);
  // The account takes its fields from the approval's user, the device id of the newest device, and
  // the configured server.
  Account expected{.alias = "ana",
                   .name = "Ana",
                   .email = "ana@example.test",
                   .role = "owner",
                   .deviceId = service_.devices().back().device_id,
                   .server = service_.base_url()};
  EXPECT_EQ(state_.config.account, expected);
  // Reloading the settings file gives the same account, proving it was saved and not only kept in
  // memory.
  EXPECT_EQ(load_config(state_.config_path).account, expected);
  EXPECT_EQ(link_poll(state_).error(), "No hay una vinculación en curso.");

  // The stored link works at once.
  auto client = account_client(state_);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(client->call("map", nullptr).has_value());
}

TEST_F(DeviceLinkTest, ApprovalWithoutUserGivesAnEmptyAccount) {
  set_pending("poll-1");
  service_.script(
      "device-poll",
      Reply::json_body(
          200, {{"status", "approved"}, {"token", "tmd_xyz"}, {"user", "ana"}, {"deviceId", 9}}));
  ASSERT_TRUE(link_poll(state_).has_value());
  // Only the server is filled; every other field keeps its default.
  EXPECT_EQ(state_.config.account, (Account{.server = service_.base_url()}));
}

TEST_F(DeviceLinkTest, ApprovalWithAMalformedTokenEndsTheLinkAndKeepsTheAccount) {
  link_here();
  auto before = state_.config.account;
  std::string stored_before = *store_.stored(kAccountUser);
  // Rejected tokens: missing, a number, empty, "tmd" without the underscore, another prefix, an
  // uppercase prefix, 81 characters long, one with a newline, one with DEL, and one with an
  // embedded NUL kept by the explicit length 5.
  json tokens[] = {nullptr,
                   5,
                   "",
                   "tmd",
                   "abc_123",
                   "TMD_123",
                   std::string(81, 'x').replace(0, 4, "tmd_"),
                   "tmd_a\nb",
                   "tmd_\x7f",
                   std::string("tmd_\0", 5)};
  for (const auto& token : tokens) {
    set_pending("poll-1");
    // The alias "otra" differs from the linked account, so an unchanged account shows the approval
    // was not applied.
    json answer = {{"status", "approved"}, {"user", {{"alias", "otra"}}}};
    if (!token.is_null()) answer["token"] = token;
    service_.script("device-poll", Reply::json_body(200, answer));
    auto polled = link_poll(state_);
    ASSERT_FALSE(polled.has_value()) << token;
    EXPECT_EQ(polled.error(), "El servidor devolvió un token de vinculación inesperado.") << token;
    // A bad token still ends the link, so it is not polled again.
    EXPECT_FALSE(pending().has_value()) << token;
    EXPECT_EQ(state_.config.account, before) << token;
    EXPECT_EQ(store_.stored(kAccountUser), stored_before) << token;
  }
}

TEST_F(DeviceLinkTest, ApprovalThatCannotBeStoredOrSaved) {
  set_pending("poll-1");
  service_.script("device-poll",
                  Reply::json_body(200, {{"status", "approved"}, {"token", "tmd_xyz"}}));
  // Makes every secret write fail with this text, which ends the returned error.
  store_.fail_stores("el llavero está cerrado");
  EXPECT_EQ(link_poll(state_).error(),
            "No se pudo guardar la vinculación en Linux: el llavero está cerrado");
  // When the token cannot be stored no account is set in memory, and the link still ends.
  EXPECT_FALSE(state_.config.account.has_value());
  EXPECT_FALSE(pending().has_value());
  store_.fail_stores(std::nullopt);

  // The settings folder cannot be made: the account stays in memory.
  test::write_test_file(scratch_ / "blocker", "a file where the folder should be");
  // A file named blocker sits where the settings folder must go, so saving fails with the system's
  // message.
  AppState blocked(scratch_ / "blocker" / "tamberlowick.json", config_for(service_), store_);
  {
    // Set directly because the fixture helpers only touch state_.
    std::lock_guard lock(blocked.pending_link_mutex);
    blocked.pending_link = "poll-2";
  }
  service_.script("device-poll", Reply::json_body(200, {{"status", "approved"},
                                                        {"token", "tmd_xyz"},
                                                        {"user", {{"alias", "ana"}}}}));
  // The save error is returned, yet the token was already stored and the account set in memory
  // before it.
  EXPECT_EQ(link_poll(blocked).error(), "Not a directory");
  ASSERT_TRUE(blocked.config.account.has_value());
  EXPECT_EQ(blocked.config.account->alias, "ana");
  EXPECT_EQ(store_.stored(kAccountUser), "tmd_xyz");
}

TEST_F(DeviceLinkTest, PollUsesTheNewestLinkAndAStaleAnswerLeavesItAlone) {
  ASSERT_TRUE(link_start(opener_, state_).has_value());
  std::string first = service_.last_poll_token();
  ASSERT_TRUE(link_start(opener_, state_).has_value());
  std::string second = service_.last_poll_token();
  ASSERT_NE(first, second);
  ASSERT_TRUE(link_poll(state_).has_value());
  // A second start replaces the pending token, so the poll carries the second one.
  EXPECT_EQ(service_.requests_for("device-poll").back().json_body()["pollToken"], second);

  // A poll of the second link is answered 410 only after a third link began:
  // the third link's token stays.
  Reply gone = Reply::error(410, "La vinculación caducó.");
  // The maximum delay holds this reply until release() is called.
  gone.delay = std::chrono::milliseconds::max();
  service_.script("device-poll", gone);
  std::thread poller(
      [&] { EXPECT_EQ(link_poll(state_).error(), "La vinculación caducó. (HTTP 410)"); });
  while (service_.request_count("device-poll") < 2) std::this_thread::yield();
  ASSERT_TRUE(link_start(opener_, state_).has_value());
  std::string third = service_.last_poll_token();
  service_.release();
  poller.join();
  // The late 410 belongs to the second token and does not clear the third one that replaced it.
  EXPECT_EQ(pending(), third);
}

TEST_F(DeviceLinkTest, PollTimeOutKeepsTheLink) {
  set_pending("poll-1");
  service_.script("device-poll", Reply::hang());
  // A timeout is reported with its own message and, like other transient failures, keeps the link.
  EXPECT_EQ(link_poll(state_, short_limit()).error(), "El servidor tardó demasiado en responder.");
  EXPECT_EQ(pending(), "poll-1");
  // Lets go of the hung reply before the fixture is torn down.
  service_.release();
}

// --- unlink -----------------------------------------------------------------------

TEST_F(DeviceLinkTest, UnlinkWhileLinkedRevokesDeletesAndSaves) {
  std::string token = link_here();
  // unlink returns a settings view: no account, server unchanged.
  auto view = unlink(state_);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_FALSE(view->account.has_value());
  EXPECT_EQ(view->server, service_.base_url());

  auto revokes = service_.requests_for("device-revoke");
  ASSERT_EQ(revokes.size(), 1u);
  // The revoke carries the account alias and the device token being forgotten.
  EXPECT_EQ(revokes[0].body, R"({"action":"device-revoke","alias":"ana"})");
  EXPECT_EQ(revokes[0].header("Authorization"), "Bearer " + token);
  // The service marks the newest device revoked, then the token, the in-memory account and the
  // saved account are all gone.
  EXPECT_TRUE(service_.devices().back().revoked);
  EXPECT_FALSE(store_.stored(kAccountUser).has_value());
  EXPECT_FALSE(state_.config.account.has_value());
  EXPECT_FALSE(load_config(state_.config_path).account.has_value());
}

TEST_F(DeviceLinkTest, UnlinkWhileNotLinkedStillForgetsEverything) {
  // A stray token without an account, and an account of another server.
  ASSERT_TRUE(store_device_token(store_, "tmd_suelto").has_value());
  state_.config.account = Account{.alias = "ana", .server = "https://otro.example.com"};
  set_pending("poll-1");
  auto view = unlink(state_);
  ASSERT_TRUE(view.has_value()) << view.error();
  // The account belongs to another server, so no revoke is sent.
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_FALSE(store_.stored(kAccountUser).has_value());
  EXPECT_FALSE(state_.config.account.has_value());
  // The settings file is written even though this test never saved it before.
  EXPECT_TRUE(std::filesystem::exists(state_.config_path));
  EXPECT_EQ(pending(), "poll-1");  // a link in progress is not touched
}

TEST_F(DeviceLinkTest, UnlinkIgnoresAFailedRevoke) {
  link_here();
  // A failed revoke does not stop the local forgetting, and unlink still succeeds.
  service_.script("device-revoke", Reply::error(500, "Fallo."));
  ASSERT_TRUE(unlink(state_).has_value());
  EXPECT_FALSE(store_.stored(kAccountUser).has_value());
  EXPECT_FALSE(state_.config.account.has_value());
}

TEST_F(DeviceLinkTest, UnlinkThatCannotSaveKeepsTheChangeInMemory) {
  test::write_test_file(scratch_ / "blocker", "a file where the folder should be");
  AppState blocked(scratch_ / "blocker" / "tamberlowick.json", config_for(service_), store_);
  blocked.config.account = Account{.alias = "ana", .server = service_.base_url()};
  // The account is cleared in memory before the save fails, and the save error is returned.
  EXPECT_EQ(unlink(blocked).error(), "Not a directory");
  EXPECT_FALSE(blocked.config.account.has_value());
}

}  // namespace
}  // namespace tw
