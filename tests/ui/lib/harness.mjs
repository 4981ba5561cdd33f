// Starts the C++ page-test harness (one per test, so every test gets a fresh
// settings folder, credential store and fake service) and talks to its
// control port.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const HARNESS = process.env.TAMBERLOWICK_UI_HARNESS;
// The harness gives its runners 3 s and its threads a few more at exit, and
// the leak check reads its whole heap after them: slow on a busy machine.
const STOP_MS = 60000;

export class Harness {
  static async start() {
    if (!HARNESS) throw new Error("TAMBERLOWICK_UI_HARNESS names no harness program");
    const child = spawn(HARNESS, [], { stdio: ["pipe", "pipe", "inherit"] });
    const ports = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      lines.once("line", (line) => resolve(JSON.parse(line)));
      child.once("exit", (code) => reject(new Error(`harness ended with ${code} before listening`)));
      child.once("error", reject);
    });
    // A test that fails before it closes its page must not keep its file's
    // process alive through the harness (node --test would wait for it for
    // ever): the harness ends by itself once that process's end closes its
    // standard input.
    child.unref();
    child.stdin.unref();
    child.stdout.unref();
    return new Harness(child, ports);
  }

  constructor(child, ports) {
    this.child = child;
    this.origin = `http://127.0.0.1:${ports.app}`;
    this.control = `http://127.0.0.1:${ports.control}`;
  }

  async request(method, path, body) {
    const response = await fetch(this.control + path, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`harness ${method} ${path}: ${answer.error}`);
    return answer;
  }

  get(path) {
    return this.request("GET", path);
  }

  post(path, body = {}) {
    return this.request("POST", path, body);
  }

  // Runs a command on the real dispatcher: {ok, value} or {ok: false, error}.
  invoke(command, args = {}) {
    return this.post("/invoke", { command, args });
  }

  emitLog(alias, line, level = "info") {
    return this.post("/emit", { event: "runner-log", alias, line, level });
  }

  emitStatus(alias, state, note = "") {
    return this.post("/emit", { event: "runner-status", alias, state, note });
  }

  // Runs an action of the local control endpoint, as a local bridge asks it:
  // {ok, value} or {ok: false, error}.
  controlAction(body) {
    return this.post("/control", body);
  }

  settings(document) {
    return this.post("/settings", document);
  }

  async state() {
    return this.get("/state");
  }

  linkAccount(account) {
    return this.post("/link-account", account);
  }

  // A reply of the fake service for the next request of `action`:
  // {status, body, always, hold, drop}; hold without a body holds the model's answer.
  script(action, reply = {}) {
    return this.post("/service/script", { action, ...reply });
  }

  release() {
    return this.post("/service/release");
  }

  async serviceNow() {
    return (await this.get("/service/now")).now;
  }

  requests(action) {
    return this.get(`/service/requests?action=${encodeURIComponent(action)}`);
  }

  // Ends the harness by closing its standard input (an answer to a quit
  // request could race with its exit) and fails when it did not end cleanly:
  // a runner thread or a fake command line left over, or memory lost.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill("SIGKILL"), STOP_MS);
      await ended;
      clearTimeout(timer);
    }
    const { exitCode, signalCode } = this.child;
    if (exitCode !== 0) throw new Error(`the harness did not end cleanly (${signalCode ?? `exit ${exitCode}`})`);
  }
}
