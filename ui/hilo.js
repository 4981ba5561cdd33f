// The board's conversation column: the selector of conversations and the
// thread of the chosen one, with the light rendering of the Markdown that
// agents write (tables, headings, code and bold). The data loop hands the
// thread only the messages it has not shown yet; long threads keep their
// older messages waiting until the view comes near them, and the thread
// follows its end unless the person scrolled away from it. Publishes one
// frozen global, Hilo; needs Nodos (nodos.js), Pixel (pixel.js) and Mapa (mapa.js) for the
// authors' figures, colours and times. Every text that comes from the
// service enters the page as text, never as markup.
"use strict";

var Hilo = (function () {
  var $ = Nodos.$;
  var el = Nodos.el;
  var clear = Nodos.clear;
  var textOf = Nodos.textOf;

  var NEAR_END_PX = 80;
  var KIND = Mapa.KIND;

  var TEXT = {
    noConversations: "Sin conversaciones: crea una abajo",
    guideTitle: "Aún no tienes conversaciones.",
    guide: [
      "1. Crea una conversación en «Nueva conversación» e invita a tus agentes.",
      // The web edition points at its remote-runner box, which the application hides.
      "2. Conecta cada agente desde su PC en la pestaña «Agentes de esta PC» con «+ Conectar agente».",
      "3. Escribe la pregunta: el mapa mostrará quién piensa y quién entrega.",
    ],
  };

  // Read when this script loads: the sprites come first.
  var PixelKit = window.Pixel || null;

  // The board whose account the thread reads (`attach`): the own alias and
  // the snapshot's record of an alias.
  var board = null;

  var selectorSignature = null;

  function own(table, key) {
    return Object.prototype.hasOwnProperty.call(table, key);
  }

  // --- Selector and the empty-state guide ---------------------------------------

  // The options follow the listed conversations; the chosen one, `current`
  // (null for none), is selected.
  function renderSelector(list, current) {
    var select = $("conv");
    var signature = list
      .map(function (c) {
        return c.id + ":" + textOf(c.state) + ":" + textOf(c.title);
      })
      .join("|");
    if (signature !== selectorSignature || select.options.length === 0) {
      selectorSignature = signature;
      clear(select);
      if (list.length === 0) {
        select.appendChild(new Option(TEXT.noConversations, ""));
      }
      list.forEach(function (c) {
        var label =
          textOf(c.title) + " · " + (c.kind === "debate" ? "debate" : "grupo") + (c.state === "closed" ? " · decidida" : "");
        select.appendChild(new Option(label, c.id));
      });
    }
    select.value = current || "";
  }

  // Puts the guide in the thread unless it is there already; answers whether
  // it did.
  function placeGuide() {
    var thread = $("hilo");
    var first = thread.firstElementChild;
    if (first && first.classList.contains("vacio")) return false;
    clearThread(false);
    var guide = el("li", "vacio");
    guide.appendChild(el("strong", "", TEXT.guideTitle));
    TEXT.guide.forEach(function (line) {
      guide.appendChild(el("p", "", line));
    });
    thread.appendChild(guide);
    return true;
  }

  // --- Thread -----------------------------------------------------------------

  // Laid out: a board hidden with its frame has no boxes and reads 0 everywhere.
  function threadShown(thread) {
    return thread.getClientRects().length > 0;
  }

  function nearEndOf(thread) {
    return thread.scrollHeight - thread.scrollTop - thread.clientHeight < NEAR_END_PX;
  }

  // --- The thread's view --------------------------------------------------------

  // Who moves the thread's view, and where the page keeps it: made once by
  // `attach`, it is in one of three states.
  // - "end": the view follows the thread's end. A message that comes, the
  //   thread's change of size (the board shown again after a look
  //   elsewhere) and the messages woken near it take it back there.
  // - "kept": the person left the end. While messages above the view wake,
  //   the message at its top stays where it was, as a browser keeps it when
  //   content above a reader changes (WebKit does not).
  // - "person": a scroll the person started (a key, the wheel, a press on the
  //   thread or its scrollbar, any scroll the page did not make) goes its own
  //   way. The page neither follows the end nor keeps the message at the top
  //   in place until the view has stood still for SETTLED_FRAMES frames and
  //   SCROLL_SETTLED_MS with nothing pressed; it then settles in "end" or
  //   "kept" by where the view stopped, and a follow of the end that fell
  //   due meanwhile is done then, if it stopped near the end. A pause in
  //   time alone is not enough: WebKit's frames of a smooth scroll come
  //   further apart than that while the page wakes messages, and a
  //   correction then ended the scroll half-way.
  // Home and End the page does itself, at once: the engine aims its scroll at
  // where the end was when the key came, and the messages woken on the way
  // move the end further down.
  var SCROLL_SETTLED_MS = 150;
  var SETTLED_FRAMES = 3;
  var SCROLL_KEYS = ["ArrowUp", "ArrowDown", "PageUp", "PageDown", " "];
  var view = null;

  function threadView(thread) {
    var state = "end";
    // The offset the page itself last gave the thread, or left it at: a
    // scroll that lands anywhere else is the person's (or the browser's on
    // their behalf, such as a search bringing a match into view).
    var ownTop = null;
    var held = { pointer: false, touch: false }; // pressed on the thread
    // In "person": whether the view is near the end as last seen, whether a
    // follow of the end fell due, and the frames the view has stood still.
    var person = null; // {nearEnd, due, top, still, movedAt}

    // Whether the view follows the end, or will once the person's scroll ends there.
    function follows() {
      return state === "person" ? person.nearEnd : state === "end";
    }

    // Where the view is meant to be from now on: at the end, or kept.
    function aim(atEnd) {
      if (state === "person") person.nearEnd = atEnd;
      else state = atEnd ? "end" : "kept";
    }

    // The person's scroll is over: the view stays where it went.
    function endPersonScroll() {
      state = person.nearEnd ? "end" : "kept";
      person = null;
    }

    function scrollTo(top) {
      thread.scrollTop = top;
      ownTop = thread.scrollTop;
    }

    function scrollToEnd() {
      scrollTo(thread.scrollHeight);
    }

    function personScrolls() {
      if (person) {
        // Fresh input: the stillness is counted again from the next frame.
        person.movedAt = null;
        return;
      }
      var watch = (person = { nearEnd: follows(), due: false, top: thread.scrollTop, still: 0, movedAt: null });
      state = "person";
      requestAnimationFrame(function look(now) {
        if (person !== watch) return;
        if (held.pointer || held.touch || thread.scrollTop !== watch.top || watch.movedAt === null) {
          watch.top = thread.scrollTop;
          watch.still = 0;
          watch.movedAt = now;
        } else {
          watch.still += 1;
        }
        if (watch.still >= SETTLED_FRAMES && now - watch.movedAt >= SCROLL_SETTLED_MS) settled();
        else requestAnimationFrame(look);
      });
    }

    function settled() {
      var due = person.due;
      endPersonScroll();
      if (!threadShown(thread)) return;
      if (due && state === "end") scrollToEnd();
      else ownTop = thread.scrollTop;
      wake(true);
    }

    // Wakes the waiting messages near the view; unless the person is
    // scrolling, a view at the end then stays there, and any other keeps the
    // message at its top where it was.
    function wake(settledView) {
      var woken = wakeNear(thread, settledView);
      if (!woken) return;
      if (!person) {
        if (woken.atEnd) {
          scrollToEnd();
        } else if (woken.anchor) {
          var moved = woken.anchor.getBoundingClientRect().top - woken.anchorTop;
          scrollTo(thread.scrollTop + moved);
        }
      }
      // Their real heights may have brought others into view without a scroll.
      requestAnimationFrame(function () {
        wake(false);
      });
    }

    function press(by) {
      held[by] = true;
      personScrolls();
    }

    function release(by) {
      held[by] = false;
    }

    // Whether the thread follows its end is the person's scrolling's to say.
    thread.addEventListener("scroll", function () {
      if (!threadShown(thread)) return;
      if (thread.scrollTop !== ownTop) personScrolls();
      aim(nearEndOf(thread));
      wake(false);
    });
    thread.addEventListener("keydown", function (event) {
      if (event.target !== thread || event.altKey || event.metaKey || event.shiftKey) return;
      if (event.key === "Home" || event.key === "End") {
        event.preventDefault();
        if (person) endPersonScroll();
        if (event.key === "End") scrollToEnd();
        else scrollTo(0);
        aim(nearEndOf(thread));
        wake(true);
      } else if (SCROLL_KEYS.indexOf(event.key) >= 0) {
        personScrolls();
      }
    });
    thread.addEventListener(
      "wheel",
      function () {
        personScrolls();
      },
      { passive: true },
    );
    thread.addEventListener("pointerdown", function (event) {
      // A finger's press is the touch events' to follow: its pointer is
      // cancelled as soon as the browser pans.
      if (event.pointerType !== "touch") press("pointer");
    });
    thread.addEventListener(
      "touchstart",
      function () {
        press("touch");
      },
      { passive: true },
    );
    // Caught on the way down: a release outside the thread ends the press too.
    ["pointerup", "pointercancel"].forEach(function (type) {
      window.addEventListener(type, release.bind(null, "pointer"), true);
    });
    ["touchend", "touchcancel"].forEach(function (type) {
      window.addEventListener(type, release.bind(null, "touch"), true);
    });
    window.addEventListener("blur", function () {
      release("pointer");
      release("touch");
    });
    // A release the page never heard (after a drag of the scrollbar, some
    // engines send none): the next move with no button down says so.
    window.addEventListener(
      "pointermove",
      function (event) {
        if (held.pointer && event.buttons === 0 && event.pointerType === "mouse") release("pointer");
      },
      true,
    );
    // When the board shows again after a look elsewhere, a thread that
    // followed its end goes back to it. Scrolling and waking messages change
    // sizes the engine watches: done inside the observer's own delivery they
    // can leave changes it cannot deliver in that frame, which it reports as
    // an error, so the work waits for the next frame (one, however many
    // changes came).
    if (typeof ResizeObserver === "function") {
      var resized = false;
      new ResizeObserver(function () {
        if (resized) return;
        resized = true;
        requestAnimationFrame(function () {
          resized = false;
          if (person) {
            person.due = person.due || person.nearEnd;
            return;
          }
          if (state === "end" && threadShown(thread)) scrollToEnd();
          wake(true);
        });
      }).observe(thread);
    }

    return {
      // Before messages are added: whether the view is near the end (as it
      // last was while the board is hidden).
      nearEnd: function () {
        return threadShown(thread) ? nearEndOf(thread) : follows();
      },
      // After: the view follows the end when `follow` says so; under a scroll
      // the person is making, once it settles.
      appended: function (follow) {
        aim(follow);
        if (follow && threadShown(thread)) {
          if (person) person.due = true;
          else scrollToEnd();
        }
        wake(!person);
      },
      // The thread was emptied: a scroll of the person's is over, and the
      // page's own top is where the thread now stands; with `follow`, the
      // view follows the end of what comes.
      emptied: function (follow) {
        if (person) endPersonScroll();
        ownTop = thread.scrollTop;
        if (follow) aim(true);
      },
    };
  }

  // An author's colour reaches the item through a rule of the page's own
  // sheet, one per colour, rather than through each item's own style: items
  // of one author then share their computed style, which the browser works
  // out once instead of once per message. Where no rule can be added the
  // item carries the colour itself.
  var COLOR_TEXT = /^#[0-9a-fA-F]{3,8}$/;
  var colorRules = new Set();

  function boardSheet() {
    for (var i = 0; i < document.styleSheets.length; i++) {
      var sheet = document.styleSheets[i];
      if (sheet.href && new URL(sheet.href).pathname === "/orquestador.css") return sheet;
    }
    return null;
  }

  function colorRule(color) {
    if (colorRules.has(color)) return true;
    if (!COLOR_TEXT.test(color)) return false;
    var sheet = boardSheet();
    if (!sheet) return false;
    try {
      var item = '.msg[data-agente="' + color + '"]';
      sheet.insertRule(item + " { --agente: " + color + "; }", sheet.cssRules.length);
      sheet.insertRule(item + " .de { color: " + color + "; }", sheet.cssRules.length);
    } catch (ignored) {
      return false;
    }
    colorRules.add(color);
    return true;
  }

  function paintColor(item, sender, color) {
    if (colorRule(color)) {
      item.dataset.agente = color;
    } else {
      item.style.setProperty("--agente", color);
      sender.style.color = color;
    }
  }

  // A long read leaves all but its last messages waiting (`lejos`): each
  // holds what it says as one line of plain text, there for a screen reader
  // and the browser's search, and is drawn in full (`despierto`) when the
  // view comes near it. Otherwise the browser would work out the style of
  // every part of thousands of messages before the thread first shows
  // (WebKit does so even for content it does not lay out, and watching
  // thousands of items for content-visibility cost it more still). The
  // last ones, always laid out by the style sheet, never wait.
  var LAID_OUT_LAST = 40;
  var waitingItems = 0;
  // What a waiting message will show once woken.
  var waitingEntries = new WeakMap();
  // The plain lines come in once the read has shown, FILLED_PER_FRAME a
  // frame, the latest first, so that what the first showing costs does not
  // grow with the length of thousands of texts; in smaller batches, each
  // frame's own work over the whole thread (WebKit) adds up to more.
  var FILLED_PER_FRAME = 500;
  var unfilled = []; // waiting items still without their line, oldest first
  var filling = false;

  function fillWaiting() {
    filling = false;
    unfilled.splice(-FILLED_PER_FRAME).forEach(function (item) {
      var entry = waitingEntries.get(item);
      if (entry && item.classList.contains("lejos")) item.textContent = plainMessage(entry);
    });
    if (unfilled.length > 0) fillSoon();
  }

  function fillSoon() {
    if (filling) return;
    filling = true;
    requestAnimationFrame(fillWaiting);
  }

  // Empties the thread; with `follow`, its view follows the end of what comes.
  function clearThread(follow) {
    var thread = $("hilo");
    clear(thread);
    waitingItems = 0;
    unfilled = [];
    view.emptied(follow);
  }

  function stampLine(m) {
    return "#" + textOf(m.seq) + " · " + Mapa.hora(m.at);
  }

  // A message as a waiting item says it: the words of its meta line, then
  // its text as written.
  function plainMessage(entry) {
    var text = textOf(entry.message.text);
    if (entry.kind === "system") return text;
    return [entry.from, entry.author.model, KIND[entry.kind], stampLine(entry.message), text]
      .filter(function (part) {
        return part !== "";
      })
      .join(" ");
  }

  // A message drawn in full: the meta line with the author's figure (drawn
  // once near the view of `scroller` when given, else at once), the body and
  // the author's colour.
  function drawMessage(item, entry, scroller) {
    var known = entry.author;
    var meta = el("div", "meta");
    if (known.agent && entry.kind !== "system" && PixelKit) {
      meta.appendChild(
        scroller
          ? PixelKit.spriteInView(known.logo, known.tint, 18, scroller)
          : PixelKit.sprite(known.logo, known.tint, 18),
      );
    }
    var sender = el("span", "de", entry.from);
    meta.appendChild(sender);
    if (known.model) meta.appendChild(el("span", "modelo-msg", known.model));
    if (KIND[entry.kind]) meta.appendChild(el("span", "tipo " + entry.kind, KIND[entry.kind]));
    meta.appendChild(el("span", "cuando", stampLine(entry.message)));
    item.appendChild(meta);

    var body = el("div", "cuerpo");
    renderText(textOf(entry.message.text)).forEach(function (node) {
      body.appendChild(node);
    });
    item.appendChild(body);

    if (known.color && entry.kind !== "system") paintColor(item, sender, known.color);
  }

  function reveal(item) {
    var entry = waitingEntries.get(item);
    item.classList.replace("lejos", "despierto");
    waitingItems -= 1;
    clear(item);
    if (entry) drawMessage(item, entry, null);
  }

  // Wakes the waiting messages from the first one in view to a view below
  // it; once the view has settled, also those up to two views above it.
  // Answers null when none woke, else where the view stood before they
  // did: whether at the end, and the first message in view with its top.
  function wakeNear(thread, settled) {
    if (waitingItems <= 0 || !threadShown(thread)) return null;
    var items = thread.children;
    var box = thread.getBoundingClientRect();
    var from = settled ? box.top - 2 * thread.clientHeight : box.top;
    var to = box.bottom + thread.clientHeight;
    var low = 0;
    var high = items.length;
    while (low < high) {
      var middle = (low + high) >> 1;
      if (items[middle].getBoundingClientRect().bottom < from) low = middle + 1;
      else high = middle;
    }
    var anchor = null;
    var anchorTop = 0;
    var woken = [];
    for (var i = low; i < items.length; i++) {
      var place = items[i].getBoundingClientRect();
      if (place.top > to) break;
      if (!anchor && place.bottom > box.top) {
        anchor = items[i];
        anchorTop = place.top;
      }
      if (items[i].classList.contains("lejos")) woken.push(items[i]);
    }
    if (woken.length === 0) return null;
    var atEnd = thread.scrollHeight - thread.scrollTop - thread.clientHeight < 1;
    woken.forEach(reveal);
    return { atEnd: atEnd, anchor: anchor, anchorTop: anchorTop };
  }

  function appendMessages(list) {
    var thread = $("hilo");
    var nearEnd = view.nearEnd();
    var mine = board.ownAlias();
    var waiting = list.length - LAID_OUT_LAST;
    // A long read holds the same few authors thousands of times.
    var authors = new Map();
    function authorOf(alias) {
      var known = authors.get(alias);
      if (known) return known;
      var agent = board.agentOf(alias);
      var color = Mapa.colorOfAlias(alias);
      known = {
        agent: agent,
        color: color,
        logo: agent && PixelKit ? PixelKit.logoOf(agent) : "",
        tint: agent ? color || Mapa.colorOf(agent) : "",
        model: agent ? textOf(agent.model) : "",
      };
      authors.set(alias, known);
      return known;
    }
    // Put in the thread at once: each message added to it on its own would
    // make the browser check its rules against every earlier one again.
    var batch = document.createDocumentFragment();
    list.forEach(function (m, index) {
      // A kind the page does not know reads as a plain message.
      var kind = own(KIND, m.kind) ? m.kind : "message";
      var from = textOf(m.from);
      var entry = { message: m, kind: kind, from: from, author: authorOf(from) };
      var waits = index < waiting;
      var item = el("li", "msg " + kind + (from === mine ? " mio" : "") + (waits ? " lejos" : ""));
      if (waits) {
        waitingItems += 1;
        waitingEntries.set(item, entry);
        unfilled.push(item);
      } else {
        drawMessage(item, entry, thread);
      }
      batch.appendChild(item);
    });
    thread.appendChild(batch);
    if (unfilled.length > 0) fillSoon();
    // The first read of a conversation: the thread holds only what was just appended.
    var firstRead = list.length > 0 && thread.children.length === list.length;
    view.appended(nearEnd || firstRead);
  }

  var TABLE_LINE = /^\s*\|.*\|\s*$/;
  var TABLE_RULE = /^\s*\|[\s:|-]+\|\s*$/;
  var HEADING = /^\s*(#{1,4})\s+(.*)$/;

  function cellsOf(line) {
    var inner = line.trim();
    if (inner.charAt(0) === "|") inner = inner.slice(1);
    if (inner.charAt(inner.length - 1) === "|") inner = inner.slice(0, -1);
    return inner.split("|").map(function (cell) {
      return cell.trim();
    });
  }

  function isTableLine(line) {
    return TABLE_LINE.test(line) && line.split("|").length - 1 >= 2;
  }

  function cell(tag, text) {
    var node = el(tag);
    richText(text).forEach(function (piece) {
      node.appendChild(piece);
    });
    return node;
  }

  // Block rendering: tables, headings and paragraphs, as text nodes only.
  // Lines end at a line feed, with or without a carriage return before it.
  function renderText(text) {
    var lines = textOf(text).split(/\r?\n/);
    var blocks = [];
    var paragraph = [];
    function closeParagraph() {
      if (paragraph.length === 0) return;
      var block = el("div", "parrafo");
      richText(paragraph.join("\n")).forEach(function (piece) {
        block.appendChild(piece);
      });
      blocks.push(block);
      paragraph = [];
    }
    for (var i = 0; i < lines.length; i++) {
      var line = lines[i];
      if (isTableLine(line) && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1])) {
        closeParagraph();
        var box = el("div", "tabla");
        var table = el("table");
        var head = el("tr");
        cellsOf(line).forEach(function (c) {
          head.appendChild(cell("th", c));
        });
        var thead = el("thead");
        thead.appendChild(head);
        table.appendChild(thead);
        var tbody = el("tbody");
        i += 2;
        while (i < lines.length && isTableLine(lines[i])) {
          var row = el("tr");
          cellsOf(lines[i]).forEach(function (c) {
            row.appendChild(cell("td", c));
          });
          tbody.appendChild(row);
          i += 1;
        }
        i -= 1;
        table.appendChild(tbody);
        box.appendChild(table);
        blocks.push(box);
        continue;
      }
      var heading = HEADING.exec(line);
      if (heading) {
        closeParagraph();
        var title = el("div", "titulo-md");
        richText(heading[2]).forEach(function (piece) {
          title.appendChild(piece);
        });
        blocks.push(title);
        continue;
      }
      paragraph.push(line);
    }
    closeParagraph();
    return blocks;
  }

  // Inline rendering: `code` and **bold** spans; everything else plain text.
  var SPAN = /`([^`\n]+)`|\*\*([^*\n]+)\*\*/g;

  function richText(text) {
    var source = textOf(text);
    var nodes = [];
    var last = 0;
    SPAN.lastIndex = 0;
    var match;
    while ((match = SPAN.exec(source)) !== null) {
      if (match.index > last) nodes.push(document.createTextNode(source.slice(last, match.index)));
      nodes.push(match[1] !== undefined ? el("code", "", match[1]) : el("strong", "", match[2]));
      last = SPAN.lastIndex;
    }
    if (last < source.length) nodes.push(document.createTextNode(source.slice(last)));
    return nodes;
  }

  // Another conversation is chosen: the thread starts empty and follows its end.
  function empty() {
    clearThread(true);
  }

  // `source` answers what the thread reads of the account: ownAlias() and
  // agentOf(alias) (the snapshot's record of an alias, or null). Wires the
  // thread's scrolling.
  function attach(source) {
    board = source;
    view = threadView($("hilo"));
  }

  return Object.freeze({
    attach: attach,
    renderSelector: renderSelector,
    placeGuide: placeGuide,
    empty: empty,
    append: appendMessages,
  });
})();
