// The test's transport for the window's page interface
// (src/desktop/page_interface.js): calls go to the test through its binding
// instead of the host's message handler, and the test hands the host's events
// in through window.__tamberlowickEvent, as JSON text. Every frame reports a
// policy violation as a console error, which fails the test.
((installDesktop) => {
  "use strict";
  document.addEventListener(
    "securitypolicyviolation",
    (event) => console.error(`securitypolicyviolation: ${event.violatedDirective} ${event.blockedURI}`),
    true,
  );
  if (window !== window.top) return;

  const stringify = JSON.stringify;
  const host = window.__tamberlowickTestHost;
  const deliver = installDesktop({
    send(message, answer) {
      host(stringify(message)).then(answer, (failure) => answer(stringify({ ok: false, error: String(failure) })));
    },
    // Recorded by the test, which checks the order of the subscriptions.
    listened(event) {
      host(stringify({ kind: "listen", event })).catch(() => {});
    },
  });
  Object.defineProperty(window, "__tamberlowickEvent", { value: deliver });
})
