// What the front-end files must never hold: markup built from text, and CR LF
// line ends (the policy's script hashes are taken over the LF form).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const UI = join(import.meta.dirname, "..", "..", "ui");
// The shell page's files and the shared look; the board page's files have
// tests of their own.
const files = ["index.html", "app.js", "fuera.js", "app.css", "pixel.js", "tokens.css"];
const read = (name) => readFileSync(join(UI, name), "utf8");

test("no script builds markup from text or writes the document", () => {
  for (const name of files.filter((n) => n.endsWith(".js"))) {
    const source = read(name);
    for (const sink of ["innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "DOMParser", "createContextualFragment"]) {
      assert.ok(!source.includes(sink), `${name} uses ${sink}`);
    }
    assert.ok(!/\.style\b/.test(source), `${name} sets a style`);
  }
});

test("the front-end files have LF line ends and no inline script or style", () => {
  for (const name of files) {
    const source = read(name);
    assert.ok(!source.includes("\r"), `${name} has a CR`);
    if (name.endsWith(".html")) {
      assert.ok(!/<script(?![^>]*\bsrc=)[^>]*>/i.test(source), `${name} has an inline script`);
      assert.ok(!/<style|\sstyle=|\son[a-z]+=/i.test(source), `${name} has an inline style or handler`);
    }
  }
});
