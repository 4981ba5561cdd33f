// Messengers: little pixel figures that walk the map's cables carrying an
// instruction, a delivery or a decision; labels that rise and fade over a
// point of the map; and the short reaction of whoever receives. They only
// animate: the board chooses routes, colours and what happens on arrival.
// Publishes one frozen global, Mensajeros. Needs Pixel (pixel.js) to draw.
"use strict";

var Mensajeros = (function () {
  var SPEED = 140; // pixels per second
  var STEP = 4; // one sprite cell at scale 4: positions move in whole cells
  var MAX_ACTIVE = 14;
  var W = 36;
  var H = 32;
  var SHORTEST_MS = 700;
  var LONGEST_MS = 3200;
  var DROP_MS = 360;
  var POP_MS = 1400;
  var REACTION_MS = 1300;

  // Read once: under reduced motion nothing walks, rises or reacts.
  var reducedMotion =
    typeof window.matchMedia === "function" &&
    window.matchMedia("(prefers-reduced-motion: reduce)").matches;

  // Messengers launched and not yet removed, counted through their delay
  // and their drop-off.
  var active = 0;

  // The figures of messengers that arrived, for the next ones: WebKit does
  // not give back part of each drawn canvas the page lets go.
  var spareCanvases = [];

  // One frame at a time is drawn here and copied into a figure's canvas.
  var frameCanvas = null;

  // The map's own layer, made on first use and found again afterwards.
  function layerOf(map) {
    for (var i = 0; i < map.children.length; i++) {
      if (map.children[i].classList.contains("mensajeros")) return map.children[i];
    }
    var layer = document.createElement("div");
    layer.className = "mensajeros";
    layer.setAttribute("aria-hidden", "true");
    map.appendChild(layer);
    return layer;
  }

  function segmentLength(a, b) {
    return Math.hypot(b[0] - a[0], b[1] - a[1]);
  }

  function routeLength(points) {
    var total = 0;
    for (var i = 1; i < points.length; i++) total += segmentLength(points[i - 1], points[i]);
    return total;
  }

  function snap(value) {
    return Math.round(value / STEP) * STEP;
  }

  // The figure's top left corner in whole cells, its feet on the point.
  function cellOf(x, y) {
    return { x: snap(x - W / 2), y: snap(y - H) };
  }

  // Where the figure stands and which way it looks: mirrored as a whole
  // (around its centre) while it walks leftwards.
  function stance(cell, leftwards) {
    return "translate(" + cell.x + "px, " + cell.y + "px) scaleX(" + (leftwards ? -1 : 1) + ")";
  }

  // The walk as keyframes, so that the engine moves the figure and no
  // script runs at each frame (WebKit keeps a little of every animation
  // frame a script asks for). Each segment takes its share of the walk by
  // its length and moves in whole cells: steps() over a segment along one
  // axis, one keyframe per cell on a slanting one, so both coordinates stay
  // on the grid. A segment keeps its facing up to its end, where the next
  // one's begins at the same offset; a vertical one keeps the last facing.
  function keyframesOf(points, length) {
    var frames = [];
    var last = points.length - 1;
    var walked = 0;
    var leftwards = false;
    for (var i = 1; i <= last; i++) {
      var a = points[i - 1];
      var b = points[i];
      var dx = b[0] - a[0];
      if (dx < 0) leftwards = true;
      else if (dx > 0) leftwards = false;
      var start = length > 0 ? walked / length : (i - 1) / last;
      walked += segmentLength(a, b);
      var end = i === last ? 1 : length > 0 ? walked / length : i / last;
      var from = cellOf(a[0], a[1]);
      var to = cellOf(b[0], b[1]);
      var cells = Math.max(Math.abs(to.x - from.x), Math.abs(to.y - from.y)) / STEP;
      if (from.x !== to.x && from.y !== to.y) {
        for (var k = 0; k < cells; k++) {
          var t = k / cells;
          frames.push({
            offset: Math.min(end, start + (end - start) * t),
            transform: stance(cellOf(a[0] + dx * t, a[1] + (b[1] - a[1]) * t), leftwards),
            easing: "steps(1)",
          });
        }
      } else {
        frames.push({ offset: start, transform: stance(from, leftwards), easing: "steps(" + Math.max(1, cells) + ")" });
      }
      frames.push({ offset: end, transform: stance(to, leftwards) });
    }
    return frames;
  }

  // Both leg frames side by side on one canvas, drawn once for the whole
  // walk: the sheet shows one half, then the other (see .mensajero canvas).
  function drawFigure(canvas, body, cargo) {
    var ctx = canvas.getContext("2d");
    if (!ctx) return;
    if (!frameCanvas) {
      frameCanvas = document.createElement("canvas");
      frameCanvas.width = W;
      frameCanvas.height = H;
    }
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    Pixel.drawSprite(frameCanvas, "mensajero_a", body, false, cargo);
    ctx.drawImage(frameCanvas, 0, 0);
    Pixel.drawSprite(frameCanvas, "mensajero_b", body, false, cargo);
    ctx.drawImage(frameCanvas, W, 0);
  }

  function trip(map, options) {
    var o = options || {};
    var points = o.points;
    if (reducedMotion || active >= MAX_ACTIVE || !Array.isArray(points) || points.length < 2) {
      return Promise.resolve(false);
    }
    var delay = o.delay || 0;
    var length = routeLength(points);
    var duration = Math.min(LONGEST_MS, Math.max(SHORTEST_MS, (length / SPEED) * 1000));
    var keyframes = keyframesOf(points, length);

    var element = document.createElement("div");
    element.className = "mensajero";
    element.hidden = true;
    var canvas = spareCanvases.pop() || document.createElement("canvas");
    // Setting a size, even the same, makes a canvas's bitmap again.
    if (canvas.width !== 2 * W) canvas.width = 2 * W;
    if (canvas.height !== H) canvas.height = H;
    element.appendChild(canvas);
    drawFigure(canvas, o.body, o.cargo);
    element.style.transform = keyframes[0].transform;
    layerOf(map).appendChild(element);
    active += 1;

    return new Promise(function (resolve) {
      function leave() {
        element.remove();
        active -= 1;
        if (spareCanvases.length < MAX_ACTIVE) spareCanvases.push(element.removeChild(canvas));
      }

      function walk() {
        element.hidden = false;
        var walking = element.animate(keyframes, { duration: duration, fill: "forwards" });
        walking.finished.then(
          function () {
            element.classList.add("deja");
            resolve(true);
            setTimeout(function () {
              walking.cancel();
              leave();
            }, DROP_MS);
          },
          // Cancelled on the way: nobody saw it arrive, but it still
          // leaves and stops counting.
          function () {
            leave();
            resolve(false);
          },
        );
      }

      if (delay > 0) setTimeout(walk, delay);
      else walk();
    });
  }

  function pop(map, x, y, text, color) {
    if (reducedMotion) return;
    var label = document.createElement("div");
    label.className = "pop";
    label.textContent = text;
    label.style.left = Math.round(x) + "px";
    label.style.top = Math.round(y) + "px";
    if (color) label.style.color = color;
    layerOf(map).appendChild(label);
    setTimeout(function () {
      label.remove();
    }, POP_MS);
  }

  // The removal timer of each element's reaction, by class: a reaction that
  // starts over replaces it, so the earlier one's timer cannot cut it short.
  var reactions = new WeakMap();

  // Takes the class off and reads the layout once, so that setting it again
  // restarts its animation even while it is still running.
  function receive(target, className) {
    if (!target || reducedMotion) return;
    var name = className || "recibe";
    var timers = reactions.get(target);
    if (!timers) reactions.set(target, (timers = new Map()));
    clearTimeout(timers.get(name));
    target.classList.remove(name);
    void target.offsetWidth;
    target.classList.add(name);
    timers.set(
      name,
      setTimeout(function () {
        timers.delete(name);
        target.classList.remove(name);
      }, REACTION_MS),
    );
  }

  return Object.freeze({
    trip: trip,
    pop: pop,
    receive: receive,
    enabled: !reducedMotion,
  });
})();
