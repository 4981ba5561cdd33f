// The local control endpoint changes the agents while the shell page shows
// them, in the real window over the program's core: a bridge reads
// "control.json" and asks over loopback, as a local tool does. The page hears
// of each change through the window's bridge; its list and an untouched form
// follow, a form with edits keeps them and says the agent changed outside,
// and «Guardar» never replaces a change the window has not shown, nor what
// the form does not show (the lead, the interval, the time limit).
#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_window.h"
#include "support/linked_computer.h"
#include "support/scratch_folder.h"

namespace tw::test {
namespace {

// Each check has an agent of its own: the window and its core serve them all.
constexpr const char* kStopped = "cla-ana";
constexpr const char* kEdited = "cla-edita";
constexpr const char* kRunning = "cla-corre";
constexpr const char* kRemoved = "cla-quita";

const std::string kNote = "document.getElementById('fuera')";
const std::string kTitle = "document.getElementById('titulo').textContent";
const std::string kState = "document.getElementById('estado-texto').textContent";

// What the open form shows of the parts a bridge changes.
const std::string kFormShows =
    "({ mode: document.querySelector('#form input[name=\"modo\"]:checked').value,"
    " folders: Array.from(document.querySelectorAll('#carpetas li span'))"
    ".map(function (s) { return s.textContent; }),"
    " role: document.getElementById('f-papel').value,"
    " model: document.getElementById('f-modelo').value })";

class OutsideChanges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folders_root_ = new ScratchFolder();
    for (int i = 1; i <= 8; ++i) {
      const auto folder = folders_root_->path() / ("carpeta-" + std::to_string(i));
      std::filesystem::create_directories(folder);
      folders_.push_back(folder.string());
    }
    std::vector<AgentConfig> agents;
    for (const char* alias : {kStopped, kEdited, kRemoved})
      agents.push_back(AgentConfig{.alias = alias, .provider = "echo", .autostart = false});
    agents.push_back(AgentConfig{.alias = kRunning, .provider = "echo", .autostart = true});
    window_ = new PageWindow({std::move(agents)}, {});
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
    delete folders_root_;
    folders_root_ = nullptr;
    folders_.clear();
  }

  static PageWindow& window() { return *window_; }

  // What a local bridge does: reads the descriptor and asks the endpoint.
  static json control(const json& body, int status = 200) {
    const auto descriptor_path = window().state().config_path.parent_path() / "control.json";
    const json descriptor = json::parse(read_test_file(descriptor_path));
    httplib::Client client("127.0.0.1", descriptor["port"].get<int>());
    client.set_bearer_token_auth(descriptor["token"].get<std::string>());
    client.set_read_timeout(30, 0);
    auto answer = client.Post("/", json_dump(body), "application/json");
    if (!answer) {
      ADD_FAILURE() << "the endpoint did not answer " << json_dump(body);
      return nullptr;
    }
    EXPECT_EQ(answer->status, status) << answer->body;
    return json::parse(answer->body);
  }

  static json stored(const std::string& alias) {
    const json view = control({{"action", "estado"}});
    for (const json& agent : view["agents"])
      if (agent["alias"] == alias) return agent;
    return nullptr;
  }

  static json outside_fields() {
    return {{"mode", "attach"}, {"folders", folders_}, {"role", "Revisor de seguridad"}};
  }

  // The shell page afresh, its agents tab, and the agent's form.
  static void open_agent(const std::string& alias) {
    ASSERT_TRUE(window().load(kAppStartUri)) << "the shell page did not load";
    ASSERT_TRUE(
        window().wait_for("(document.getElementById('tab-agentes').click(), "
                          "!document.getElementById('vista-agentes').hidden) && "
                          "document.querySelector('#agentes button[data-alias=\"" +
                          alias + "\"]')"));
    window().evaluate("document.querySelector('#agentes button[data-alias=\"" + alias +
                      "\"]').click()");
    ASSERT_TRUE(window().wait_for(kTitle + " === " + json_dump(json(alias))));
  }

  static void press_save() {
    window().evaluate("document.querySelector('#form button[type=\"submit\"]').click()");
  }

  static ScratchFolder* folders_root_;
  static std::vector<std::string> folders_;
  static PageWindow* window_;
};

ScratchFolder* OutsideChanges::folders_root_ = nullptr;
std::vector<std::string> OutsideChanges::folders_;
PageWindow* OutsideChanges::window_ = nullptr;

// As a person met it: a stopped agent changed through the endpoint, its
// form opened, «Guardar» pressed. The form shows the change, and the save
// keeps it, with what the form does not show.
TEST_F(OutsideChanges, AStoppedAgentsFormShowsTheChangeAndGuardarKeepsIt) {
  open_agent(kStopped);
  json fields = outside_fields();
  fields.update({{"lead", true}, {"everySecs", 10}, {"timeoutSecs", 900}});
  control({{"action", "configurar"}, {"alias", kStopped}, {"campos", fields}});
  const json expected = {
      {"mode", "attach"}, {"folders", folders_}, {"role", "Revisor de seguridad"}, {"model", ""}};
  EXPECT_TRUE(window().wait_for(kFormShows + ".folders.length === 8"))
      << window().evaluate(kFormShows);
  EXPECT_EQ(window().evaluate(kFormShows), expected);
  EXPECT_EQ(window().evaluate(kNote + ".hidden"), true);
  EXPECT_FALSE(window().screenshot("outside-change-shown").empty());

  press_save();
  ASSERT_TRUE(window().wait_for("document.getElementById('aviso').textContent === " +
                                json_dump(json(std::string("Agente ") + kStopped + " guardado."))));
  const json saved = stored(kStopped);
  EXPECT_EQ(saved["mode"], "attach");
  EXPECT_EQ(saved["folders"], json(folders_));
  EXPECT_EQ(saved["role"], "Revisor de seguridad");
  EXPECT_EQ(saved["lead"], true);
  EXPECT_EQ(saved["everySecs"], 10);
  EXPECT_EQ(saved["timeoutSecs"], 900);
  EXPECT_TRUE(window().faults().faults().empty());
}

// A form with an edit keeps it, says that the agent changed outside, and
// saves the form as the person sees it only once that was said.
TEST_F(OutsideChanges, AnEditedFormKeepsItsEditAndSaysTheAgentChangedOutside) {
  open_agent(kEdited);
  window().evaluate("document.getElementById('f-modelo').value = 'mi-modelo'");
  json fields = outside_fields();
  fields["timeoutSecs"] = 1200;  // beyond what the core allows: it keeps 900
  control({{"action", "configurar"}, {"alias", kEdited}, {"campos", fields}});
  ASSERT_TRUE(window().wait_for("!" + kNote + ".hidden"));
  EXPECT_EQ(window().evaluate(kNote + ".textContent"),
            "Este agente cambió fuera de esta ventana (acceso a tus archivos, carpetas y papel). "
            "Si guardas, tu formulario reemplaza esos cambios. Para verlos, ábrelo de nuevo en "
            "la lista; se descarta lo que editaste.");
  EXPECT_EQ(
      window().evaluate(kFormShows),
      (json{{"mode", "chat"}, {"folders", json::array()}, {"role", ""}, {"model", "mi-modelo"}}));
  EXPECT_FALSE(window().screenshot("outside-change-over-an-edit").empty());

  // The person sees the note, and «Guardar» saves the form as it stands.
  window().evaluate(kNote + ".scrollIntoView({ block: 'nearest' })");
  press_save();
  ASSERT_TRUE(window().wait_for("document.getElementById('aviso').textContent === " +
                                json_dump(json(std::string("Agente ") + kEdited + " guardado."))));
  const json saved = stored(kEdited);
  EXPECT_EQ(saved["model"], "mi-modelo");
  EXPECT_EQ(saved["mode"], "chat");
  EXPECT_EQ(saved["folders"], json::array());
  EXPECT_EQ(saved["timeoutSecs"], 900);
  EXPECT_TRUE(window().wait_for(kNote + ".hidden"));
  EXPECT_TRUE(window().faults().faults().empty());
}

// A running agent is stopped, changed and started again by a bridge while
// its form is open: the form shows the change, and the refusal of a save
// made while it ran leaves once it stopped.
TEST_F(OutsideChanges, ARunningAgentChangedBetweenStopAndStartShowsTheChange) {
  const std::string error = "document.getElementById('error')";
  open_agent(kRunning);
  ASSERT_TRUE(window().wait_for("!document.getElementById('detener').hidden"));
  press_save();
  ASSERT_TRUE(window().wait_for(error +
                                ".textContent === 'Detén el agente antes de cambiar su "
                                "configuración.' && !" +
                                error + ".hidden"));
  control({{"action", "detener"}, {"alias", kRunning}});
  ASSERT_TRUE(window().wait_for(kState + " === 'Detenido'")) << window().evaluate(kState);
  // The refusal spoke of a running agent: it leaves with it.
  EXPECT_EQ(window().evaluate(error + ".hidden"), true);
  control({{"action", "configurar"}, {"alias", kRunning}, {"campos", outside_fields()}});
  control({{"action", "iniciar"}, {"alias", kRunning}});
  EXPECT_TRUE(window().wait_for(kFormShows + ".folders.length === 8 && " +
                                "document.getElementById('f-papel').disabled"))
      << window().evaluate(kFormShows);
  EXPECT_EQ(window().evaluate(kFormShows + ".mode"), "attach");
  EXPECT_EQ(window().evaluate(kNote + ".hidden"), true);
  EXPECT_TRUE(window().faults().faults().empty());
}

// "quitar" and "conectar" while the page shows: the list follows, and the
// removed agent's open form says so, its key gone with it.
TEST_F(OutsideChanges, QuitarAndConectarShowInTheListAndTheOpenForm) {
  const std::string placeholder = "document.getElementById('f-llave').placeholder";
  link_computer(window().service(), window().state(), window().credentials());
  open_agent(kRemoved);
  EXPECT_EQ(window().evaluate(placeholder),
            "Llave guardada en Linux ✓ (pega otra para reemplazarla)");
  control({{"action", "conectar"}, {"alias", "eco-nuevo"}, {"campos", {{"provider", "echo"}}}});
  EXPECT_TRUE(
      window().wait_for("document.querySelector('#agentes button[data-alias=\"eco-nuevo\"]')"));

  control({{"action", "quitar"}, {"alias", kRemoved}});
  EXPECT_TRUE(window().wait_for("!document.querySelector('#agentes button[data-alias=\"" +
                                std::string(kRemoved) + "\"]')"));
  ASSERT_TRUE(window().wait_for("!" + kNote + ".hidden"));
  EXPECT_EQ(window().evaluate(kNote + ".textContent"),
            "Este agente se quitó de esta PC fuera de esta ventana, con su llave. Si guardas, se "
            "agrega de nuevo.");
  EXPECT_EQ(window().evaluate(kState), "Sin guardar");
  EXPECT_EQ(window().evaluate(placeholder), "tmk_… del panel web («Mis agentes»)");
  control({{"action", "detener"}, {"alias", "eco-nuevo"}});
  EXPECT_TRUE(window().faults().faults().empty());
}

}  // namespace
}  // namespace tw::test
