// What the browser's accessibility tree says of one element, and where the
// page's controls lie against the viewport.

// {role, name, description} of the element `locator` finds, as Chromium
// computes them for assistive technology.
export async function axNode(page, locator) {
  const mark = "data-prueba-ax";
  await locator.evaluate((node, name) => node.setAttribute(name, ""), mark);
  const session = await page.context().newCDPSession(page);
  try {
    const { root } = await session.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await session.send("DOM.querySelector", { nodeId: root.nodeId, selector: `[${mark}]` });
    const { nodes } = await session.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
    const [node] = nodes;
    return { role: node.role?.value, name: node.name?.value ?? "", description: node.description?.value ?? "" };
  } finally {
    await session.detach().catch(() => {});
    await locator.evaluate((node, name) => node.removeAttribute(name), mark);
  }
}

// The shown controls whose box is not wholly inside the viewport's width,
// and the page's boxes that scroll sideways; empty when everything fits.
export function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const found = [];
    const shown = (node) => !node.closest("[hidden]") && node.getClientRects().length > 0;
    const label = (node) => node.id || node.getAttribute("aria-label") || node.textContent.trim().slice(0, 30);
    for (const control of document.querySelectorAll("button, input, select, textarea")) {
      if (!shown(control)) continue;
      const box = control.getBoundingClientRect();
      if (box.left < 0 || box.right > width) found.push(`${label(control)}: ${Math.round(box.left)}..${Math.round(box.right)} of ${width}`);
    }
    for (const box of document.querySelectorAll("body, header, main, aside, section, ul, ol, form, fieldset")) {
      if (shown(box) && box.scrollWidth > box.clientWidth) {
        found.push(`${box.tagName.toLowerCase()}${box.id ? "#" + box.id : ""} scrolls sideways: ${box.scrollWidth} in ${box.clientWidth}`);
      }
    }
    return found;
  });
}

// Whether the element `locator` finds lies inside the viewport and is the
// topmost thing at its centre (not covered, not scrolled away).
export function inView(locator) {
  return locator.evaluate((node) => {
    const box = node.getBoundingClientRect();
    if (box.width === 0 || box.top < 0 || box.left < 0) return false;
    if (box.bottom > innerHeight || box.right > innerWidth) return false;
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return !!top && node.contains(top);
  });
}

// The text Chromium's accessibility tree holds for each item of the list
// named `name`, in the frame whose address contains `framePath`: the names
// of the item's text nodes, joined by blanks, in order.
export async function axItemTexts(page, framePath, name) {
  const session = await page.context().newCDPSession(page);
  try {
    const { frameTree } = await session.send("Page.getFrameTree");
    const frames = [frameTree];
    let frameId = null;
    while (frames.length) {
      const tree = frames.shift();
      if (tree.frame.url.includes(framePath)) frameId = tree.frame.id;
      frames.push(...(tree.childFrames ?? []));
    }
    if (!frameId) throw new Error(`no frame at ${framePath}`);
    const { nodes } = await session.send("Accessibility.getFullAXTree", { frameId });
    const byId = new Map(nodes.map((node) => [node.nodeId, node]));
    const children = (node) => (node.childIds ?? []).map((id) => byId.get(id)).filter(Boolean);
    const texts = (node) =>
      node.role?.value === "StaticText" ? (node.ignored ? [] : [node.name?.value ?? ""]) : children(node).flatMap(texts);
    const list = nodes.find((node) => node.role?.value === "list" && node.name?.value === name);
    if (!list) throw new Error(`no list named ${name}`);
    return children(list)
      .filter((node) => node.role?.value === "listitem")
      .map((item) => texts(item).join(" "));
  } finally {
    await session.detach().catch(() => {});
  }
}
