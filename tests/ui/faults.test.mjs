// The checks every page test relies on: an inline script, a style attribute,
// and a request of the page's own each fail a run.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Shell, closeBrowser, until } from "./lib/shell.mjs";

after(closeBrowser);

const FAULTS = [
  {
    name: "an inline script",
    fault: () => {
      const script = document.createElement("script");
      script.textContent = "window.ran = true";
      document.body.append(script);
    },
    caught: /securitypolicyviolation: script-src/,
  },
  {
    name: "a style attribute",
    fault: () => document.body.setAttribute("style", "color: red"),
    caught: /securitypolicyviolation: style-src/,
  },
  {
    name: "a fetch of the page's own",
    fault: () => fetch("/tamberlowick.json").catch(() => {}),
    caught: /securitypolicyviolation: connect-src/,
  },
  {
    name: "an image of another origin",
    fault: () => {
      new Image().src = "http://127.0.0.2:9/pixel.png";
    },
    caught: /securitypolicyviolation: img-src/,
  },
  {
    name: "a form posted to the app",
    fault: () => {
      const form = document.createElement("form");
      form.method = "post";
      form.action = "/enviar";
      document.body.append(form);
      form.submit();
    },
    caught: /request: POST /,
  },
];

test("a clean start of the shell page raises no fault", async () => {
  const shell = await Shell.open();
  try {
    assert.deepEqual(shell.faults, []);
  } finally {
    await shell.close();
  }
});

for (const { name, fault, caught } of FAULTS) {
  test(`${name} fails the run`, async () => {
    const shell = await Shell.open();
    try {
      await shell.page.evaluate(fault);
      await until(() => shell.faults.some((f) => caught.test(f)), name);
    } finally {
      await shell.close();
    }
  });
}
