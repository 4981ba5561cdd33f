// axe-core over a page under its real policy. Its source is evaluated in an
// isolated world of the frame it looks at: the policy refuses an added script
// tag (and bypassing the policy would hide what it really blocks), and the
// page's own timers are the tests' paused fake clock, on which axe would never
// finish. The isolated world shares the page's document and layout.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const RUN = `axe.run(document, { iframes: false, resultTypes: ["violations"] }).then((result) =>
  JSON.stringify(result.violations.map((v) => ({
    rule: v.id,
    targets: v.nodes.map((n) => n.target.join(" ")),
    summary: v.nodes.map((n) => n.failureSummary),
  }))))`;

async function evaluate(session, contextId, expression) {
  const { result, exceptionDetails } = await session.send("Runtime.evaluate", {
    expression,
    contextId,
    awaitPromise: true,
    returnByValue: true,
  });
  if (exceptionDetails) throw new Error(`axe: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
  return result.value;
}

// The frame of the tree whose address contains `part`, or none.
function frameWith(tree, part) {
  if (tree.frame.url.includes(part)) return tree.frame;
  for (const child of tree.childFrames ?? []) {
    const found = frameWith(child, part);
    if (found) return found;
  }
  return null;
}

// Whether the document has put up its main region: one that neither it nor
// an ancestor holds hidden. A frame takes its address before its page is
// parsed, and the board keeps its main region hidden until it has its
// session: until then axe would judge a page that is not there yet. (The
// frame itself may be out of view, on another tab of the shell: its page is
// there all the same.)
const SHOWS_MAIN = `[...document.querySelectorAll("main, [role=main]")].some((m) => !m.closest("[hidden]"))`;

// The violations axe finds in one frame: [{rule, targets, summary}]. The top
// frame by default; with `part`, the frame whose address contains it (the
// board's frame is a page of its own, and axe run from the top frame would
// need a script of its own inside it). Null when no frame has that address,
// or while that frame's page does not show its main region yet.
export async function axeViolations(page, part) {
  const session = await page.context().newCDPSession(page);
  try {
    const { frameTree } = await session.send("Page.getFrameTree");
    const frame = part === undefined ? frameTree.frame : frameWith(frameTree, part);
    if (!frame) return null;
    const { executionContextId } = await session.send("Page.createIsolatedWorld", {
      frameId: frame.id,
      worldName: "axe",
    });
    if (part !== undefined && !(await evaluate(session, executionContextId, SHOWS_MAIN))) return null;
    await evaluate(session, executionContextId, AXE_SOURCE);
    return JSON.parse(await evaluate(session, executionContextId, RUN));
  } finally {
    await session.detach().catch(() => {});
  }
}
